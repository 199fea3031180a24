// A short H.264 recording on the DSP model through the encode commands, its frames gathered from
// the bits and info FIFOs as a reader would: what the DSP interface's tests and the recorder's
// encoder-configuration tests judge with ffprobe and ffmpeg.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "ktest.h"
#include "sim/dsp_io.h"

namespace h264rec {

inline sim::Board& board() { return ktest::board(); }

struct Frame {
  uint32_t frame_num, pts, type;
  std::vector<uint8_t> bytes;
};

// What a recording is made of.
struct Plan {
  int w = 320, h = 240;
  int M = 1, N = 15, idr = 1;
  uint32_t bitrate = 600000;
  int frames = 30;
  uint32_t bits_len = 4u << 20, desc_len = 0x1000;
  bool second_stream = false;
  uint16_t vui = VUI_ENABLE | VUI_TIMING_INFO_PRESENT | VUI_BITSTREAM_RESTRICTION;
  bool crop = false;
  uint32_t zoom = 0;  // 16.16; 0: none
  sim::DspProduction production = sim::DspProduction::Full;
  // Called once before the start (image settings), and at every frame gathered.
  std::function<void()> before;
  // Gets the loop count from 0 to frames + 2, after the FIFO has been read for that frame.
  std::function<void(int)> during;
  // Last changes to the coder's set-up and start records before they are sent.
  std::function<void(iav_encode_setup_rec&)> setup;
  std::function<void(iav_encode_start_rec&)> start;
};

struct Recording {
  std::vector<Frame> frames;  // FIFO order, end of stream left out
  // Set when the reader meets the end marker in the info FIFO.
  bool eos = false;
  std::vector<uint32_t> totals;  // total_pic_encoded_h264_mode of each message seen
  std::vector<uint32_t> fades;
  std::vector<uint8_t> capture_states;  // of each message seen
  size_t kept = 0;                      // replay: the coded pictures the model keeps, at the end
  // The H.264 pictures of a stream; JPEG pictures beside them (types 5 and 6) are left out.
  static bool jpeg(const Frame& f) { return f.type >= 5; }
  // Joins the coded pictures of one stream in FIFO order, which gives a file that ffmpeg tools can
  // read.
  std::vector<uint8_t> stream(uint32_t which = 0) const {
    std::vector<uint8_t> s;
    for (const Frame& f : frames)
      if ((f.frame_num >> 31) == which && !jpeg(f))
        s.insert(s.end(), f.bytes.begin(), f.bytes.end());
    return s;
  }
  size_t count(uint32_t which) const {
    size_t n = 0;
    for (const Frame& f : frames) n += (f.frame_num >> 31) == which && !jpeg(f);
    return n;
  }
};

// Reads the info FIFO as the reader does: each descriptor written, its bytes from the bits FIFO,
// then the slot cleared.
struct Gatherer {
  // Both limits are the address of the last byte, not one past it; the wrap computations below
  // depend on that. next is the descriptor to be read and stays where it is between polls.
  uint32_t bits_base, bits_lim, desc_base, desc_lim, next;
  Recording* rec;
  void poll() {
    for (;;) {
      auto* d = dram_at<uint32_t>(next);
      // The upper 24 bits of the fourth word are the size and the low three the type. A size of 0
      // marks a slot that is not yet written and ends the poll.
      const uint32_t size = d[3] >> 8;
      if (size == 0) return;
      // All ones in the size field is the end-of-stream marker; it has no bytes to fetch.
      if (size == 0xffffff) {
        rec->eos = true;
      } else {
        const uint32_t start = arm_addr_of(d[2]);
        Frame f{d[0], d[1], d[3] & 7, {}};
        // A frame may run over the end of the bits FIFO and go on at its base. With base 0 and
        // limit 0xfff, a frame of 0x20 bytes at 0xff0 ends at 0x10.
        const uint32_t end =
            start + size <= bits_lim + 1 ? start + size : bits_base + (start + size - bits_lim - 1);
        // A frame that ends exactly at the limit is passed with the base as its end, so the end
        // address stays inside the FIFO.
        f.bytes =
            sim::dsp::read_fifo(bits_base, bits_lim, start, end == bits_lim + 1 ? bits_base : end);
        if (f.bytes.size() != size)
          ADD_FAILURE() << "frame of " << size << " bytes read as " << f.bytes.size();
        rec->frames.push_back(std::move(f));
      }
      // Zeroes the size so that the slot isn't taken for a new frame on the next lap. This comes
      // after the bytes have been copied out.
      d[3] &= 0xff;
      // Descriptors are 16 bytes. With base 0 and limit 0xfff, the one at 0xff0 is followed by the
      // one at 0.
      next = next + 16 > desc_lim ? desc_base : next + 16;
    }
  }
};

inline Recording record(const Plan& plan_in) {
  // The task lambda captures nothing, so the plan and the result reach it through statics. The
  // result is therefore cleared at each call, and the caller gets a copy.
  static Recording rec;
  rec = Recording{};
  static const Plan* plan;
  plan = &plan_in;
  // A failed ASSERT leaves the lambda and not record(), which then returns whatever had been
  // gathered.
  ktest::run(
      [] {
        const Plan& p = *plan;
        board().dsp.set_production(p.production);
        dspboot::start(0x2000000);
        const uint32_t video = iavobj_create(p.bits_len, p.desc_len);
        const uint32_t stat = iavobj_create(0xa00 * 4, 0);
        ASSERT_NE(video * stat, 0u);
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        iav_encode_setup_rec enc = dspboot::encode_setup(
            static_cast<uint8_t>(p.M), static_cast<uint8_t>(p.N), p.bitrate, video);
        enc.idr_interval = static_cast<uint32_t>(p.idr);
        enc.initial_fade_in_gain = 0;
        enc.final_fade_out_gain = 0;
        // Runs after the defaults are filled in, so its changes win. The second stream reuses the
        // same record and inherits them.
        if (p.setup) p.setup(enc);
        ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
        if (p.second_stream) {
          enc.stream = 1;
          ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
        }
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        iav_video_preproc_rec pre = dspboot::preproc(p.w, p.h);
        pre.zoom_factor_x = pre.zoom_factor_y = p.zoom;
        ASSERT_EQ(dsp_video_preprocessing_cmd(&pre), 0);
        static iav_aaa_layout_rec layout{};
        layout.stat_obj = stat;
        const iav_aaa_enable_rec en{1, 0, 1};
        ASSERT_EQ(dsp_aaa_statistics_setup_cmd(&layout, &en), 0);
        if (p.before) p.before();
        iav_encode_start_rec st = dspboot::encode_start(1);
        st.vui_flags = p.vui;
        st.frame_cropping_flag = p.crop;
        st.frame_crop_right_offset = p.crop ? 8 : 0;
        st.frame_crop_bottom_offset = p.crop ? 4 : 0;
        st.aspect_ratio_idc = 1;
        st.video_format = 5;
        st.colour_primaries = st.transfer_characteristics = st.matrix_coefficients = 1;
        st.chroma_sample_loc_type = 0x00;
        st.log2_max_mv_length_horizontal = st.log2_max_mv_length_vertical = 16;
        // With M = 4 this gives 2 reordered frames and a buffer of 3, with M = 2 it gives 1 and 2,
        // and with M = 1 it gives 0 and 2.
        st.num_reorder_frames = static_cast<uint16_t>(p.M > 1 ? (p.M >= 4 ? 2 : 1) : 0);
        st.max_dec_frame_buffering = static_cast<uint16_t>(p.M >= 4 ? 3 : 2);
        if (p.start) p.start(st);
        ASSERT_EQ(dsp_h264_encode_cmd(&st), 0);
        if (p.second_stream) {
          st.stream = 1;
          ASSERT_EQ(dsp_h264_encode_cmd(&st), 0);
        }
        Gatherer g{iavobj_get_bits_base(video), iavobj_get_bits_limit(video),
                   iavobj_get_desc_base(video), iavobj_get_desc_limit(video),
                   iavobj_get_desc_base(video), &rec};
        // A start value that no real count is expected to have, so that a first total of 0 is
        // recorded as well.
        uint32_t last_total = ~0u;
        // Three frames more than asked for, as pictures reach the FIFO some time after they are
        // captured.
        for (int k = 0; k < p.frames + 3; ++k) {
          const uint64_t f0 = board().dsp.frames();
          while (board().dsp.frames() == f0) dly_tsk(5);
          g.poll();
          const uint32_t total = iav_encode_msg_get()->total_pic_encoded_h264_mode;
          // Added on change only, while fades and capture_states get an entry on every pass.
          if (total != last_total) rec.totals.push_back(total);
          last_total = total;
          rec.fades.push_back(iav_encode_msg_get()->fade_in_out_gain);
          rec.capture_states.push_back(iav_encode_msg_get()->capture_state);
          if (p.during) p.during(k);
        }
        const iav_encode_stop_rec stop{0, 0, 0};
        if (p.second_stream) {
          const iav_encode_stop_rec stop1{0, 1, 0};
          ASSERT_EQ(dsp_h264_encode_stop_cmd(&stop1), 0);
        }
        ASSERT_EQ(dsp_h264_encode_stop_cmd(&stop), 0);
        // Pictures still in the coder and the end marker arrive after the stop command, so the
        // FIFO is read a few more times.
        for (int i = 0; i < 5; ++i) {
          dly_tsk(40);
          g.poll();
        }
        EXPECT_EQ(iav_encode_msg_get()->state, ENC_IDLE_STATE);
        // The DSP's total covers both streams but no JPEG pictures, matching what count() leaves
        // out.
        EXPECT_EQ(iav_encode_msg_get()->total_pic_encoded_h264_mode, rec.count(0) + rec.count(1));
        EXPECT_EQ(board().dsp.guard_errors(), 0u);
        rec.kept = board().dsp.replay_pictures_kept();
      },
      600 * sim::NS_PER_S);
  return rec;
}

// The map sorts by frame number, turning FIFO order into display order: K0, P3, B1, B2 gives KBBP.
inline std::string display_types(const Recording& r, uint32_t which = 0) {
  std::map<uint32_t, char> t;
  for (const Frame& f : r.frames)
    if ((f.frame_num >> 31) == which)
      t[f.frame_num & 0x7fffffff] = f.type <= 2   ? (f.type == 1 ? 'K' : 'I')
                                    : f.type == 3 ? 'P'
                                                  : 'B';
  std::string s;
  for (const auto& [n, c] : t) s += c;
  return s;
}

}  // namespace h264rec
