// H.264 recordings through the encode commands on the DSP model: the frames gathered from the
// bits and info FIFOs as a reader would, judged by ffprobe and ffmpeg; the descriptors' numbers
// and times against the frame counter stamped in every picture; bit rates; the image settings
// measured in decoded pictures; a wrapping FIFO with two streams; the same bytes on every run;
// and the cheap production modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "h264check.h"
#include "h264rec.h"
#include "host.h"
#include "irq.h"
#include "ktest.h"
#include "mqueue.h"
#include "osd_stamp.h"
#include "sim/dsp_io.h"
#include "sim/video.h"
#include "systest.h"

namespace {

using h264rec::board;
using h264rec::display_types;
using h264rec::Frame;
using h264rec::Plan;
using h264rec::record;
using h264rec::Recording;

TEST(DspH264Enc, GopsAsAskedAndTheStreamDecodesClean) {
  struct Row {
    int M, N, idr, frames;
  };
  for (const Row& row : {Row{1, 15, 1, 31}, Row{3, 15, 2, 31}, Row{4, 8, 1, 17}}) {
    SCOPED_TRACE("M " + std::to_string(row.M));
    Plan p;
    p.M = row.M;
    p.N = row.N;
    p.idr = row.idr;
    p.frames = row.frames;
    p.crop = true;
    p.vui = VUI_ENABLE | VUI_ASPECT_RATIO_INFO_PRESENT | VUI_VIDEO_SIGNAL_TYPE_PRESENT |
            VUI_COLOUR_DESCRIPTION_PRESENT | VUI_TIMING_INFO_PRESENT | VUI_FIXED_FRAME_RATE |
            VUI_BITSTREAM_RESTRICTION | VUI_MOTION_VECTORS_OVER_PIC_BOUNDARIES;
    const Recording r = record(p);
    EXPECT_TRUE(r.eos);
    ASSERT_GE(r.frames.size(), static_cast<size_t>(row.frames));
    hosttest::TempDir dir;
    ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.stream()));
    const auto probed = h264check::probe_frames(dir / "rec.h264");
    ASSERT_EQ(probed.size(), r.frames.size());
    // Display order: an I picture every N, an IDR picture (a key frame) every N x IDR interval.
    const std::string types = display_types(r);
    for (size_t i = 0; i < probed.size(); ++i) {
      SCOPED_TRACE(i);
      const bool idr = i % (row.N * row.idr) == 0, intra = i % row.N == 0;
      EXPECT_EQ(types[i], idr ? 'K' : intra ? 'I' : types[i]);
      EXPECT_EQ(probed[i].type, intra ? 'I' : types[i] == 'B' ? 'B' : 'P');
      EXPECT_EQ(probed[i].key, idr);
      if (!intra) {
        EXPECT_NE(types[i], 'I');
      }
    }
    // M - 1 B pictures between references inside a GOP.
    if (row.M > 1) {
      EXPECT_EQ(types.substr(0, row.M + 1), "K" + std::string(row.M - 1, 'B') + "P");
    }
    // A delimiter per picture, SPS and PPS before every I, one slice, the VUI and cropping.
    // The packets' headers only: what comes before the first packet is the demuxer's extradata.
    const std::string all = h264check::trace_headers(dir / "rec.h264");
    const size_t first_packet = all.find("Packet: ");
    ASSERT_NE(first_packet, std::string::npos);
    const std::string trace = all.substr(first_packet);
    auto count = [&trace](const std::string& what) {
      size_t n = 0;
      for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) ++n;
      return n;
    };
    const size_t intra_pics = static_cast<size_t>(std::count_if(types.begin(), types.end(), [](char c) {
      return c == 'K' || c == 'I';
    }));
    EXPECT_EQ(count("Access Unit Delimiter"), r.frames.size());
    EXPECT_EQ(count("Sequence Parameter Set"), intra_pics);
    EXPECT_EQ(count("Picture Parameter Set"), intra_pics);
    EXPECT_EQ(count("Slice Header"), r.frames.size());
    EXPECT_EQ(h264check::trace_value(trace, "frame_crop_right_offset"), 8);
    EXPECT_EQ(h264check::trace_value(trace, "frame_crop_bottom_offset"), 4);
    EXPECT_EQ(h264check::trace_value(trace, "aspect_ratio_idc"), 1);
    EXPECT_EQ(h264check::trace_value(trace, "colour_primaries"), 1);
    EXPECT_EQ(h264check::trace_value(trace, "video_format"), 5);
    EXPECT_EQ(h264check::trace_value(trace, "fixed_frame_rate_flag"), 1);
    EXPECT_EQ(h264check::trace_value(trace, "motion_vectors_over_pic_boundaries_flag"), 1);
    EXPECT_EQ(h264check::trace_value(trace, "overscan_info_present_flag"), 0);
    EXPECT_EQ(h264check::trace_value(trace, "chroma_loc_info_present_flag"), 0);
    EXPECT_EQ(h264check::trace_value(trace, "num_units_in_tick"), 1001);
    EXPECT_EQ(h264check::trace_value(trace, "time_scale"), 60000);
    EXPECT_EQ(trace.find("overscan_appropriate_flag"), std::string::npos);
    EXPECT_EQ(trace.find("chroma_sample_loc_type_top_field"), std::string::npos);
    EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
  }
}

// Every decoded picture carries the frame counter: continuous, in step with frame_num and the
// PTS; the messages counted exactly the descriptors written.
TEST(DspH264Enc, FrameCounterNumbersAndTimesAgree) {
  Plan p;
  p.M = 3;
  p.N = 15;
  p.frames = 40;
  const Recording r = record(p);
  ASSERT_GE(r.frames.size(), 40u);
  std::map<uint32_t, uint32_t> pts_of;
  for (const Frame& f : r.frames) pts_of[f.frame_num] = f.pts;
  ASSERT_EQ(pts_of.begin()->first, 1u);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.stream()));
  const auto pics = h264check::decode(dir / "rec.h264", p.w, p.h, "gray", dir / "rec.gray");
  ASSERT_EQ(pics.size(), r.frames.size());
  const int64_t s0 = sim::video::Scene::read_stamp(pics[0].data(), p.w, p.h, p.w);
  ASSERT_GE(s0, 0);
  for (size_t i = 0; i < pics.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sim::video::Scene::read_stamp(pics[i].data(), p.w, p.h, p.w), s0 + static_cast<int64_t>(i));
    const uint32_t n = static_cast<uint32_t>(i + 1);
    ASSERT_TRUE(pts_of.count(n));
    EXPECT_EQ((pts_of[n] - pts_of[1]) & 0x3fffffff, i * 3003u);
    EXPECT_LT(pts_of[n], 1u << 30);
  }
  // The running count rose to the number written, never past it.
  ASSERT_FALSE(r.totals.empty());
  for (size_t i = 1; i < r.totals.size(); ++i) EXPECT_GE(r.totals[i], r.totals[i - 1]);
  EXPECT_LE(r.totals.back(), r.frames.size());
}

// The asked bit rate over 10 s, at two rates; the rate-control value changes it while encoding.
TEST(DspH264Enc, BitRateAsAskedAndChangedWhileEncoding) {
  auto rate_of = [](const Recording& r, size_t from, size_t to) {
    uint64_t bytes = 0;
    for (size_t i = from; i < to && i < r.frames.size(); ++i) bytes += r.frames[i].bytes.size();
    return bytes * 8.0 * 30000.0 / 1001.0 / static_cast<double>(to - from);
  };
  for (uint32_t rate : {300000u, 700000u}) {
    SCOPED_TRACE(rate);
    Plan p;
    p.M = 3;
    p.N = 15;
    p.bitrate = rate;
    p.frames = 300;
    const Recording r = record(p);
    ASSERT_GE(r.frames.size(), 300u);
    EXPECT_NEAR(rate_of(r, 0, 300), rate, rate * 0.10);
  }
  Plan p;
  p.M = 3;
  p.N = 15;
  p.bitrate = 300000;
  p.frames = 240;
  // The rate-control value is a factor in 1/256 of the configured average.
  p.during = [](int k) {
    if (k == 90) dsp_rate_control_value_cmd(800000 * 256 / 300000);
  };
  const Recording r = record(p);
  ASSERT_GE(r.frames.size(), 240u);
  EXPECT_NEAR(rate_of(r, 0, 90), 300000, 30000 * 1.5);
  EXPECT_NEAR(rate_of(r, 150, 240), 800000, 80000);
}

// A 1 MB bits FIFO wraps frames across its end; two streams share it, the second one's numbers
// with bit 31; each stream decodes.
TEST(DspH264Enc, WrappingFifoAndTheSecondStream) {
  Plan p;
  p.bits_len = 1u << 20;
  p.desc_len = 0x400;
  p.bitrate = 3000000;
  p.frames = 100;
  p.second_stream = true;
  const Recording r = record(p);
  size_t wrapped = 0;
  (void)wrapped;
  ASSERT_GE(r.count(0), 100u);
  ASSERT_GE(r.count(1), 100u);
  uint64_t bytes = 0;
  for (const Frame& f : r.frames) bytes += f.bytes.size();
  EXPECT_GT(bytes, 2u << 20) << "the FIFO went round more than twice";
  for (uint32_t which : {0u, 1u}) {
    SCOPED_TRACE(which);
    hosttest::TempDir dir;
    ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.stream(which)));
    EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
    EXPECT_EQ(h264check::probe_frames(dir / "rec.h264").size(), r.count(which));
  }
}

// The decoded pictures of a recording (display order) in one pixel format.
std::vector<std::vector<uint8_t>> decoded(const Recording& r, int w, int h, const std::string& fmt) {
  hosttest::TempDir dir;
  hosttest::write_file(dir / "rec.h264", r.stream());
  return h264check::decode(dir / "rec.h264", w, h, fmt, dir / "rec.raw");
}

// Mean of one channel (of `step` interleaved) over a rectangle, its border left out.
double mean(const std::vector<uint8_t>& pic, int w, int step, int ch, const sim::video::Scene::Rect& r) {
  double sum = 0;
  int n = 0;
  for (int y = r.y + 4; y < r.y + r.h - 4; ++y)
    for (int x = r.x + 4; x < r.x + r.w - 4; ++x, ++n) sum += pic[(static_cast<size_t>(y) * w + x) * step + ch];
  return n ? sum / n : 0;
}

int dark_width(const std::vector<uint8_t>& luma, int w, int h) {
  int n = 0;
  for (int x = 0; x < w; ++x) n += luma[static_cast<size_t>(h / 2) * w + x] < 45;
  return n;
}

// A short recording whose decoded pictures are measured on the grey patch.
Plan settings_plan() {
  Plan p;
  p.frames = 8;
  p.bitrate = 1500000;
  p.vui = VUI_ENABLE | VUI_TIMING_INFO_PRESENT;  // no colour description: decoded as BT.601
  return p;
}

// A doubled red gain doubles R/G on the grey patch, by command and through the no-delay slot.
TEST(DspH264Enc, RedGainDoublesRedOverGreen) {
  using sim::video::Scene;
  const Scene::Rect grey = Scene::grey_patch(320, 240);
  const Plan p = settings_plan();
  const auto base = decoded(record(p), 320, 240, "rgb24");
  ASSERT_GE(base.size(), 4u);
  const double r0 = mean(base[3], 320, 3, 0, grey), g0 = mean(base[3], 320, 3, 1, grey);
  EXPECT_NEAR(r0 / g0, 1.0, 0.05);
  Plan red = p;
  red.before = [] {
    const iav_rgb_gain_rec gains{131072, 65536, 65536, 65536};
    ASSERT_EQ(dsp_rgb_gain_adjustment_cmd(&gains), 0);
  };
  Plan red_slot = p;
  red_slot.before = [] {
    ASSERT_EQ(dsp_enable_no_delay_cmd(DSP_NO_DELAY_WB_GAIN), 0);
    const uint32_t gains[4] = {131072, 65536, 65536, 65536};
    ASSERT_EQ(dsp_no_delay_wb_gain_setup(gains), 0);
  };
  for (const Plan* q : {&red, &red_slot}) {
    const auto pics = decoded(record(*q), 320, 240, "rgb24");
    ASSERT_GE(pics.size(), 4u);
    const double r = mean(pics[3], 320, 3, 0, grey), g = mean(pics[3], 320, 3, 1, grey);
    EXPECT_NEAR((r / g) / (r0 / g0), 2.0, 0.10) << "R " << r << " G " << g;
  }
}

// An inverting tone curve inverts the luma; a zoom of 2 about the middle doubles a feature.
TEST(DspH264Enc, ToneCurveInvertsAndZoomDoubles) {
  using sim::video::Scene;
  const Scene::Rect grey = Scene::grey_patch(320, 240);
  const Plan p = settings_plan();
  const auto base = decoded(record(p), 320, 240, "gray");
  Plan inv = p;
  inv.before = [] {
    static uint8_t curves[IAV_GAMMA_REC_SIZE];
    for (int i = 0; i < 768; ++i) {
      const uint16_t v = static_cast<uint16_t>((255 - i % 256) * 4);
      curves[2 * i] = static_cast<uint8_t>(v);
      curves[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    ASSERT_EQ(dsp_gamma_curve_lookup_table_setup_cmd(curves), 0);
  };
  const auto inv_y = decoded(record(inv), 320, 240, "gray");
  ASSERT_GE(base.size(), 4u);
  ASSERT_GE(inv_y.size(), 4u);
  // The two lumas of the grey patch add up to black plus white.
  const double y0 = mean(base[3], 320, 1, 0, grey), y1 = mean(inv_y[3], 320, 1, 0, grey);
  EXPECT_NEAR(y0 + y1, 16 + 235, 5) << y0 << " " << y1;
  EXPECT_GT(y1, y0 + 30);

  Plan zoom = p;
  zoom.zoom = 0x20000;
  const auto zoom_y = decoded(record(zoom), 320, 240, "gray");
  ASSERT_GE(zoom_y.size(), 4u);
  const int w1 = dark_width(base[3], 320, 240), w2 = dark_width(zoom_y[3], 320, 240);
  EXPECT_NEAR(w1, Scene::dark_square(320, 240).w, 3);
  EXPECT_NEAR(w2, 2 * w1, 5);
}

// A fade in over 10 frames: the reported gain and the pictures' brightness ramp up.
TEST(DspH264Enc, FadeRampsTheGainAndTheMean) {
  using sim::video::Scene;
  const Scene::Rect grey = Scene::grey_patch(320, 240);
  Plan fade = settings_plan();
  fade.frames = 16;
  fade.before = [] {
    const iav_fin_fout_rec durations{0, 10, 10};
    ASSERT_EQ(dsp_video_fin_fout_setup_cmd(&durations), 0);
    const uint32_t trigger[2] = {0x4007, 1};  // fade in
    ASSERT_EQ(dsp_set_generic_cmd(trigger, 1), 0);
  };
  const Recording fr = record(fade);
  const auto pics = decoded(fr, 320, 240, "gray");
  ASSERT_GE(pics.size(), 12u);
  // From the message that took the trigger on.
  const auto from = std::find_if(fr.fades.begin(), fr.fades.end(), [](uint32_t g) { return g < 256; });
  const std::vector<uint32_t> gains(from, fr.fades.end());
  ASSERT_GE(gains.size(), 12u);
  EXPECT_LT(gains.front(), 64u);
  EXPECT_EQ(gains.back(), 256u);
  for (size_t i = 1; i < gains.size(); ++i) EXPECT_GE(gains[i], gains[i - 1]);
  const double y_full = 16 + 219.0 * Scene::GREY / 255;
  EXPECT_LT(mean(pics[0], 320, 1, 0, grey), 40);
  EXPECT_LT(mean(pics[2], 320, 1, 0, grey), mean(pics[6], 320, 1, 0, grey));
  EXPECT_NEAR(mean(pics[11], 320, 1, 0, grey), y_full, 4);
}

// The cheap modes keep the GOPs, counts and times: small pictures, or the first IDR period
// replayed picture for picture.
// The blend areas are burnt into the recorded pictures at their places, half see-through where
// their alpha says so, and the disabled area leaves the picture as it was; the H.264 insert
// covers its rows.
TEST(DspH264Enc, OverlaysShowInTheDecodedPictures) {
  Plan p;
  p.frames = 8;
  p.bitrate = 3000000;
  const Recording plain = record(p);
  static constexpr osdstamp::Area insert{0, 136, 128, 16, 16, 255, true};
  p.before = [] {
    const uint32_t obj = iavobj_create(0x1000, 0);
    const uint32_t y = iavobj_get_bits_base(obj), uv = y + 128 * 16;
    std::memset(dram_ptr(y), insert.luma, 128 * 16);
    std::memset(dram_ptr(uv), 128, 128 * 8);
    iav_osd_insert_rec ins{};
    ins.enable = 1;
    ins.y_osd_addr_h264 = y;
    ins.uv_osd_addr_h264 = uv;
    ins.osd_width_h264 = ins.osd_pitch_h264 = 128;
    ins.osd_height_h264 = 16;
    ins.osd_vertical_position_h264 = insert.y;
    ASSERT_EQ(dsp_osd_insert_cmd(&ins), 0);
    ASSERT_EQ(osdstamp::send(0), 0);
  };
  const Recording stamped = record(p);
  // The preview on the video output shows the stamp too (it is sampled from the encode picture).
  static bool previewed = false;
  static double preview_luma = 0;
  p.during = [](int k) {
    if (k != 5) return;
    sim::Picture pic;
    pic.fill_black(320, 240);
    previewed = board().dsp.draw_video(pic);
    const osdstamp::Area& r = osdstamp::AREAS[0];
    double sum = 0;
    for (int y = r.y + 4; y < r.y + r.h - 4; ++y)
      for (int x = r.x + 4; x < r.x + r.w - 4; ++x) sum += pic.rgb[(size_t(y) * 320 + x) * 3 + 1];
    preview_luma = sum / ((r.w - 8) * (r.h - 8));
  };
  const Recording previewed_run = record(p);
  EXPECT_TRUE(previewed);
  EXPECT_NEAR(preview_luma, 255, 3);
  const auto a = decoded(plain, p.w, p.h, "gray"), b = decoded(stamped, p.w, p.h, "gray");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GE(a.size(), 8u);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    osdstamp::expect_stamped(b[i].data(), a[i].data(), p.w, 4.0, true);
    EXPECT_NEAR(osdstamp::mean(b[i].data(), p.w, insert), osdstamp::full_range(insert.luma), 4.0);
    // The frame counter outside the areas is untouched.
    EXPECT_EQ(sim::video::Scene::read_stamp(b[i].data(), p.w, p.h, p.w),
              sim::video::Scene::read_stamp(a[i].data(), p.w, p.h, p.w));
  }
}

// A JPEG as djpeg decodes it, in grey: width, height and luma (empty when djpeg refuses it).
struct Gray {
  int w = 0, h = 0;
  std::vector<uint8_t> y;
};
Gray djpeg_gray(const std::vector<uint8_t>& jpg) {
  hosttest::TempDir dir;
  hosttest::write_file(dir / "p.jpg", jpg);
  hosttest::run("djpeg -grayscale -pnm -outfile '" + (dir / "p.pgm") + "' '" + (dir / "p.jpg") + "'");
  const std::vector<uint8_t> pgm = hosttest::read_file(dir / "p.pgm");
  Gray g;
  int maxval = 0, used = 0;
  const std::string head(pgm.begin(), pgm.begin() + static_cast<long>(std::min<size_t>(pgm.size(), 32)));
  if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &g.w, &g.h, &maxval, &used) != 3) return {};
  const size_t at = static_cast<size_t>(used) + 1, n = static_cast<size_t>(g.w) * g.h;
  if (pgm.size() < at + n) return {};
  g.y.assign(pgm.begin() + static_cast<long>(at), pgm.begin() + static_cast<long>(at + n));
  return g;
}

// JPEG pictures taken beside the movie go into the video FIFO: 0x400a one main picture (type 5)
// and its thumbnail (type 6), 0x4008 one picture per frame while enabled; each shows the
// movie's picture of the same number, and the movie itself stays whole.
TEST(DspH264Enc, JpegPicturesBesideTheMovie) {
  Plan p;
  p.frames = 16;
  p.during = [](int k) {
    static const uint32_t on = 1, off = 0;
    if (k == 3) {
      ASSERT_EQ(dsp_jpeg_with_h264_capture_cmd(&on), 0);
    }
    if (k == 8) {
      ASSERT_EQ(dsp_mjpeg_with_h264_capture_cmd(&on), 0);
    }
    if (k == 11) {
      ASSERT_EQ(dsp_mjpeg_with_h264_capture_cmd(&off), 0);
    }
  };
  const Recording r = record(p);
  std::vector<Frame> jpegs;
  for (const Frame& f : r.frames)
    if (Recording::jpeg(f)) jpegs.push_back(f);
  ASSERT_GE(jpegs.size(), 4u);
  EXPECT_LE(jpegs.size(), 6u);
  EXPECT_EQ(jpegs[0].type, 5u);
  EXPECT_EQ(jpegs[1].type, 6u);
  EXPECT_EQ(jpegs[1].frame_num, jpegs[0].frame_num);
  for (size_t i = 2; i < jpegs.size(); ++i) EXPECT_EQ(jpegs[i].type, 5u);
  const auto movie = decoded(r, p.w, p.h, "gray");
  ASSERT_EQ(movie.size(), r.count(0));
  for (size_t i = 0; i < jpegs.size(); ++i) {
    SCOPED_TRACE(i);
    const Gray g = djpeg_gray(jpegs[i].bytes);
    if (jpegs[i].type == 6) {
      EXPECT_EQ(g.w, 160);
      EXPECT_EQ(g.h, 120);
      continue;
    }
    ASSERT_EQ(g.w, p.w);
    ASSERT_EQ(g.h, p.h);
    const uint32_t n = jpegs[i].frame_num;
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, movie.size());
    EXPECT_EQ(sim::video::Scene::read_stamp(g.y.data(), g.w, g.h, g.w),
              sim::video::Scene::read_stamp(movie[n - 1].data(), p.w, p.h, p.w));
  }
}

// Interval capture: entered before the start, it takes the first frame; then only the frames
// asked for, the capture state busy while they are taken; after leaving none until the end.
TEST(DspH264Enc, IntervalCaptureTakesTheFramesAskedFor) {
  Plan p;
  p.frames = 20;
  p.before = [] {
    const iav_interval_capture_rec enter{1, 1};
    ASSERT_EQ(dsp_interval_capture_cmd(&enter), 0);
  };
  p.during = [](int k) {
    if (k == 5) {
      const iav_interval_capture_rec take{2, 3};
      ASSERT_EQ(dsp_interval_capture_cmd(&take), 0);
    }
    if (k == 12) {
      const iav_interval_capture_rec leave{3, 0};
      ASSERT_EQ(dsp_interval_capture_cmd(&leave), 0);
    }
  };
  const Recording r = record(p);
  const auto pics = decoded(r, p.w, p.h, "gray");
  ASSERT_EQ(pics.size(), 4u);
  std::vector<int64_t> at;
  for (const auto& pic : pics) at.push_back(sim::video::Scene::read_stamp(pic.data(), p.w, p.h, p.w));
  EXPECT_GT(at[1] - at[0], 1);
  EXPECT_EQ(at[2] - at[1], 1);
  EXPECT_EQ(at[3] - at[2], 1);
  EXPECT_NE(std::find(r.capture_states.begin() + 5, r.capture_states.end(), 1), r.capture_states.end());
  EXPECT_EQ(r.capture_states.back(), 0);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.stream()));
  EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
}

TEST(DspH264Enc, SmallAndReplayModesGiveValidStreamsOfTheSameGops) {
  Plan p;
  p.M = 3;
  p.N = 15;
  p.frames = 45;
  const Recording full = record(p);
  p.production = sim::DspProduction::Small;
  const Recording small = record(p);
  p.production = sim::DspProduction::Replay;
  const Recording replay = record(p);
  for (const Recording* r : {&small, &replay}) {
    SCOPED_TRACE(r == &small ? "small" : "replay");
    EXPECT_TRUE(r->eos);
    EXPECT_EQ(r->frames.size(), full.frames.size());
    // Two whole IDR periods; a replay stopped in the middle of a period ends where it was cut.
    EXPECT_EQ(display_types(*r).substr(0, 30), display_types(full).substr(0, 30));
    hosttest::TempDir dir;
    ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r->stream()));
    EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
    EXPECT_EQ(h264check::probe_frames(dir / "rec.h264").size(), r->frames.size());
    for (size_t i = 0; i < 30 && i < r->frames.size() && i < full.frames.size(); ++i) {
      EXPECT_EQ(r->frames[i].frame_num, full.frames[i].frame_num);
      EXPECT_EQ(r->frames[i].pts - r->frames[0].pts, full.frames[i].pts - full.frames[0].pts);
    }
  }
  // Small: a quarter of each side.
  EXPECT_EQ(decoded(small, 80, 60, "gray").size(), small.frames.size());
  // Replay: the second period's pictures are the first period's bytes again, and only the first
  // period's pictures are kept however long it replays.
  EXPECT_EQ(replay.kept, 15u);
  ASSERT_GE(replay.frames.size(), 30u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(replay.frames[15 + i].bytes, replay.frames[i].bytes) << i;
  EXPECT_EQ(replay.frames[0].bytes, full.frames[0].bytes);
}

// Frame dropping keeps one input frame of two: half the pictures, twice the time between them.
TEST(DspH264Enc, DroppedFramesKeepTheirTimes) {
  Plan p;
  p.frames = 30;
  p.before = [] {
    const iav_adjust_frame_rate_rec r{1, 1};
    ASSERT_EQ(dsp_adjust_frame_rate_cmd(&r), 0);
  };
  const Recording r = record(p);
  EXPECT_TRUE(r.eos);
  ASSERT_GE(r.frames.size(), 15u);
  EXPECT_LE(r.frames.size(), 18u);
  for (size_t i = 1; i < r.frames.size(); ++i) EXPECT_EQ(r.frames[i].pts - r.frames[i - 1].pts, 6006u);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", r.stream()));
  EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
}

// Two runs of the same recording give the same bytes.
TEST(DspH264Enc, SameBytesEveryRun) {
  Plan p;
  p.M = 3;
  p.frames = 30;
  const Recording a = record(p);
  const Recording b = record(p);
  EXPECT_EQ(a.stream(), b.stream());
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (size_t i = 0; i < a.frames.size(); ++i) EXPECT_EQ(a.frames[i].pts, b.frames[i].pts);
}

}  // namespace

// A recording as the recorder runs it: the video object registered in its role with a frame
// threshold, a reader task that drains the object on the flow's notifications, and the stop
// waiting for the end of stream.
struct Notified {
  std::vector<uint32_t> counts;  // parameters of 0x50000000, 0xffff at the end
  std::vector<uint32_t> other;   // any other code
  Recording rec;
  uint32_t video = 0;
  int q = 0;
  int stop_result = -2;
  bool reader_done = false;
};

Notified notified;

// Every published descriptor, its bytes copied out and the descriptor given back.
void drain_object() {
  const uint32_t v = notified.video;
  const uint32_t base = iavobj_get_bits_base(v), lim = iavobj_get_bits_limit(v);
  while (iavobj_get_avail_desc_count(v) > 0) {
    const auto* d = dram_at<bits_info_t>(iavobj_peek_next_frame(v, 1));
    const uint32_t size = bits_pic_size(*d);
    if (d->frame_num == 0xffffffffu) {
      notified.rec.eos = true;
    } else {
      Frame f{d->frame_num, d->aux, bits_frame_type(*d), {}};
      const uint32_t end = d->start_addr + size <= lim + 1 ? d->start_addr + size : base + (d->start_addr + size - lim - 1);
      f.bytes = sim::dsp::read_fifo(base, lim, d->start_addr, end == lim + 1 ? base : end);
      notified.rec.frames.push_back(std::move(f));
    }
    iavobj_remove_next_frame(v);
  }
}

void reader_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(notified.q, &code, &p1, &p2) != 0) break;
    if (code != 0x50000000) {
      notified.other.push_back(code);
      continue;
    }
    notified.counts.push_back(p1);
    drain_object();
    if (p1 == 0xffff) break;
  }
  notified.reader_done = true;
  ext_tsk();
}

void record_notified(int frames, bool lose_signal) {
  notified = Notified{};
  static int n_frames;
  static bool lose;
  n_frames = frames;
  lose = lose_signal;
  ktest::run(
      [] {
        dspboot::start(0x2000000);
        const uint32_t video = iavobj_create(4u << 20, 0x1000);
        ASSERT_NE(video, 0u);
        notified.video = video;
        ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, video), 0);
        notified.q = acre_mqueue(64);
        ASSERT_GT(notified.q, 0);
        ASSERT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(notified.q), video, 15), 0);
        const int vsig_q = acre_mqueue(4);
        iav_set_illegal_vsig_id(vsig_q);
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        const iav_encode_setup_rec enc = dspboot::encode_setup(1, 15, 600000, video);
        ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        if (lose) {
          // The DSP follows a running video input, so that it can notice the input stop.
          board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
          writel(VIN_BASE, 1u << 7);
        }
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        const iav_video_preproc_rec pre = dspboot::preproc(320, 240);
        ASSERT_EQ(dsp_video_preprocessing_cmd(&pre), 0);
        const T_CTSK t = ktest::task(reader_task, 4, 0, TA_HLNG | TA_ACT);
        ASSERT_GT(acre_tsk(&t), 0);
        iav_encode_start_rec st = dspboot::encode_start(1);
        st.vui_flags = VUI_ENABLE | VUI_TIMING_INFO_PRESENT;
        st.log2_max_mv_length_horizontal = st.log2_max_mv_length_vertical = 16;
        st.max_dec_frame_buffering = 2;
        ASSERT_EQ(dsp_h264_encode_cmd(&st), 0);
        while (iav_encode_msg_get()->total_pic_encoded_h264_mode < static_cast<uint32_t>(n_frames)) dly_tsk(10);
        if (lose) {
          board().vin.set_signal(false);
          for (int i = 0; i < 100 && !notified.reader_done; ++i) dly_tsk(20);
          uint32_t c = 0, p1 = 0, p2 = 0;
          EXPECT_EQ(prcv_mqueue(vsig_q, &c, &p1, &p2), 0);
          EXPECT_EQ(c, 0x50000041u);
          notified.stop_result = 0;
        } else {
          const iav_encode_stop_rec stop{0, 0, 1};
          notified.stop_result = dsp_stop_video_encode(&stop, 1);
          for (int i = 0; i < 50 && !notified.reader_done; ++i) dly_tsk(20);
        }
        EXPECT_TRUE(notified.reader_done);
        if (!lose) {
          EXPECT_EQ(iav_encode_msg_get()->total_pic_encoded_h264_mode, notified.rec.frames.size());
        }
      },
      600 * sim::NS_PER_S);
}

TEST(DspH264Enc, ReaderDrainsTheVideoObjectOnNotifications) {
  record_notified(50, false);
  EXPECT_EQ(notified.stop_result, 0);
  EXPECT_TRUE(notified.rec.eos);
  ASSERT_GE(notified.counts.size(), 3u);
  // The first pictures at once, then every 15, then the end of stream.
  EXPECT_LT(notified.counts.front(), 15u);
  for (size_t i = 1; i + 1 < notified.counts.size(); ++i) EXPECT_EQ(notified.counts[i], 15u) << i;
  EXPECT_EQ(notified.counts.back(), 0xffffu);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", notified.rec.stream()));
  const auto probed = h264check::probe_frames(dir / "rec.h264");
  EXPECT_EQ(probed.size(), notified.rec.frames.size());
  for (size_t i = 0; i < probed.size(); ++i) EXPECT_EQ(probed[i].type, i % 15 == 0 ? 'I' : 'P') << i;
  EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
}

// The input signal lost mid-recording: the DSP falls into timer mode without an end of stream,
// the firmware writes one, the reader gets 0xffff and the illegal-signal queue 0x50000041; the
// saved stream still ends cleanly.
TEST(DspH264Enc, LostInputClosesTheStreamWithTheFirmwaresEndOfStream) {
  record_notified(20, true);
  EXPECT_TRUE(notified.rec.eos);
  ASSERT_FALSE(notified.counts.empty());
  EXPECT_EQ(notified.counts.back(), 0xffffu);
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "rec.h264", notified.rec.stream()));
  EXPECT_EQ(h264check::probe_frames(dir / "rec.h264").size(), notified.rec.frames.size());
  EXPECT_GE(notified.rec.frames.size(), 20u);
  EXPECT_EQ(h264check::decode_errors(dir / "rec.h264"), "");
}
