// A CAVLC recording on the DSP model: the encode set-up names a picture-JPEG descriptor, the
// model hands over header data and macroblock records, the firmware's "cavlc_task" codes every
// picture into the video buffer object and reports the bits; the muxer's side, woken by the
// notifications, must find x264's access units byte for byte, and the 0x4011 reports the DSP
// reads must carry the bit counts the model expects.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/memmap.h"
#include "dsp/cavlc_task.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "h264check.h"
#include "host.h"
#include "irq.h"
#include "ktest.h"
#include "mqueue.h"
#include "sim/dsp_io.h"
#include "systest.h"

namespace {

sim::Board& board() { return ktest::board(); }

struct Report {
  std::array<uint32_t, 4> bits;
  uint32_t total;
};

// Every picture's counts of the 0x4011 commands the DSP read, in order.
std::vector<Report> traced_reports(size_t* batches, size_t* largest) {
  std::vector<Report> out;
  *batches = *largest = 0;
  for (const sim::dsp::TraceEntry& e : board().dsp.trace()) {
    if ((e.code & 0xffffff) != 0x4011) continue;
    auto field = [&](const std::string& name) {
      for (const auto& f : e.fields)
        if (f.name == name) return f.value;
      ADD_FAILURE() << "no field " << name;
      return 0u;
    };
    const uint32_t n = field("num_of_cavlc_results");
    ++*batches;
    *largest = std::max<size_t>(*largest, n);
    for (uint32_t i = 0; i < n; ++i) {
      const std::string ix = "[" + std::to_string(i) + "]";
      out.push_back({{field("cavlcBits_A" + ix), field("cavlcBits_B" + ix), field("cavlcBits_C" + ix),
                      field("cavlcBits_D" + ix)},
                     field("totCavlcBits" + ix)});
    }
  }
  return out;
}

struct Rec {
  uint32_t video = 0;
  int q = 0;
  std::vector<std::vector<uint8_t>> aus;  // as the muxer finds them
  std::vector<uint32_t> counts;           // 0x50000000 parameters
  bool eos = false, reader_done = false;
  int stop_result = -2;
  // Taken from the board before it goes.
  std::vector<sim::dsp::CavlcExpect> want;
  std::vector<Report> reports;
  size_t batches = 0, largest = 0;
} rec;

void drain_object() {
  const uint32_t v = rec.video;
  const uint32_t base = iavobj_get_bits_base(v), lim = iavobj_get_bits_limit(v);
  while (iavobj_get_avail_desc_count(v) > 0) {
    const auto* d = dram_at<bits_info_t>(iavobj_peek_next_frame(v, 1));
    const uint32_t size = bits_pic_size(*d);
    if (d->frame_num == 0xffffffffu) {
      rec.eos = true;
    } else {
      const uint32_t start = d->start_addr | 0xc0000000u;
      const uint32_t end = start + size <= lim + 1 ? start + size : base + (start + size - lim - 1);
      rec.aus.push_back(sim::dsp::read_fifo(base, lim, start, end == lim + 1 ? base : end));
    }
    iavobj_remove_next_frame(v);
  }
}

void reader_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(rec.q, &code, &p1, &p2) != 0) break;
    if (code != 0x50000000) continue;
    rec.counts.push_back(p1);
    drain_object();
    if (p1 == 0xffff) break;
  }
  rec.reader_done = true;
  ext_tsk();
}

void record_cavlc(int frames) {
  rec = Rec{};
  static int n_frames;
  n_frames = frames;
  ktest::run(
      [] {
        dspboot::start(0x2000000);
        rec.video = iavobj_create(4u << 20, 0x1000);
        const uint32_t desc_obj = iavobj_create(256, 0);
        ASSERT_NE(rec.video * desc_obj, 0u);
        ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, rec.video), 0);
        rec.q = acre_mqueue(64);
        ASSERT_GT(rec.q, 0);
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(rec.q), rec.video, 4), 0);
        // The recorder's part: the coder, its rings, the picture-JPEG descriptor naming them.
        cavlc_config_t* es = nullptr;
        cavlc_encode_init(&es);
        ASSERT_EQ(cavlc_alloc_mem(CAVLC_PJPEG_RING_SIZE, CAVLC_HEADER_RING_SIZE), 0);
        cavlc_encode_setup(rec.video);
        const uint32_t desc_at = iavobj_get_bits_base(desc_obj);
        *dram_at<iav_pjpg_desc_t>(desc_at) = {{0, 0}, es->src_start, es->src_end, es->aux_start, es->aux_end};
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        iav_encode_setup_rec enc = dspboot::encode_setup(3, 12, 500000, rec.video);
        enc.pjpg_desc = desc_at;
        ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        const iav_video_preproc_rec pre = dspboot::preproc(320, 240);
        ASSERT_EQ(dsp_video_preprocessing_cmd(&pre), 0);
        const T_CTSK t = ktest::task(reader_task, 4, 0, TA_HLNG | TA_ACT);
        ASSERT_GT(acre_tsk(&t), 0);
        iav_encode_start_rec st = dspboot::encode_start(2);
        st.vui_flags = VUI_ENABLE | VUI_TIMING_INFO_PRESENT;
        st.log2_max_mv_length_horizontal = st.log2_max_mv_length_vertical = 16;
        st.num_reorder_frames = 1;
        st.max_dec_frame_buffering = 2;
        ASSERT_EQ(dsp_h264_encode_cmd(&st), 0);
        while (iav_encode_msg_get()->total_pic_encoded_h264_mode < static_cast<uint32_t>(n_frames)) dly_tsk(10);
        const iav_encode_stop_rec stop{0, 0, 1};
        rec.stop_result = dsp_stop_video_encode(&stop, 1);
        for (int i = 0; i < 100 && !rec.reader_done; ++i) dly_tsk(20);
        EXPECT_TRUE(rec.reader_done);
        cavlc_release_mem();
        rec.want = board().dsp.cavlc_expect();
        rec.reports = traced_reports(&rec.batches, &rec.largest);
      },
      600 * sim::NS_PER_S);
}

TEST(CavlcRecord, FirmwareGivesX264sPicturesAndTheExpectedBitCounts) {
  record_cavlc(24);
  EXPECT_EQ(rec.stop_result, 0);
  EXPECT_TRUE(rec.eos);
  ASSERT_FALSE(rec.counts.empty());
  EXPECT_EQ(rec.counts.back(), 0xffffu);
  const std::vector<sim::dsp::CavlcExpect>& want = rec.want;
  ASSERT_GE(want.size(), 24u);
  ASSERT_EQ(rec.aus.size(), want.size());
  std::vector<uint8_t> fw, x264;
  size_t b_pics = 0, pjpeg = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    pjpeg += want[i].pjpeg_bytes;
    EXPECT_EQ(rec.aus[i], want[i].au) << "picture " << i;
    fw.insert(fw.end(), rec.aus[i].begin(), rec.aus[i].end());
    x264.insert(x264.end(), want[i].au.begin(), want[i].au.end());
    b_pics += want[i].slice_type == 1;
  }
  EXPECT_GT(b_pics, 0u);
  // The pjpeg ring went round while the pictures flowed.
  EXPECT_GT(pjpeg, CAVLC_PJPEG_RING_SIZE);
  const std::vector<Report>& got = rec.reports;
  // Pictures coded by the drain at the end are not reported: the encoder is idle by then.
  ASSERT_LE(got.size(), want.size());
  EXPECT_GE(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bits, want[i].category_bits) << "picture " << i;
    EXPECT_EQ(got[i].total, want[i].total_bits) << "picture " << i;
  }
  EXPECT_GE(rec.batches, 2u);
  EXPECT_LE(rec.largest, 6u);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "fw.h264", fw));
  ASSERT_TRUE(hosttest::write_file(dir / "x264.h264", x264));
  EXPECT_EQ(h264check::decode_errors(dir / "fw.h264"), "");
  const auto probed = h264check::probe_frames(dir / "fw.h264");
  EXPECT_EQ(probed.size(), want.size());
}

}  // namespace
