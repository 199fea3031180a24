// The movie encoder configuration in the stream: one short encode on the DSP model per row of GOP,
// bit rate, aspect and size, its set-up and start records filled by the recorder's GOP, rate and
// geometry operations, the stream judged by ffprobe and ffmpeg's header trace.
#include <gtest/gtest.h>

#include <string>

#include "h264check.h"
#include "h264rec.h"
#include "host.h"
#include "mw/rec_av.h"

namespace {

struct Row {
  uint16_t w, h;
  uint32_t display_aspect;
  rec_gop_t gop;
  uint32_t bitrate;
  int frames;
  const char* sar;    // ffprobe's sample aspect ratio
  int height;         // as shown, after cropping
  const char* types;  // display-order picture types of the first GOP, as ffprobe says
};

TEST(AvEncoderStream, GopAspectAndCroppingAsConfigured) {
  const Row rows[] = {
      {720, 480, 2, {0, 2, 8, 16}, 2000000, 10, "32:27", 480, "IBPBPBPB"},
      {720, 576, 1, {0, 1, 6, 12}, 2000000, 8, "16:15", 576, "IPPPPP"},
      {1920, 1088, 2, {0, 1, 4, 8}, 8000000, 6, "1:1", 1080, "IPPP"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    h264rec::Plan p;
    p.w = row.w;
    p.h = row.h;
    p.frames = row.frames;
    p.M = row.gop.M;
    p.N = row.gop.N;
    p.bitrate = row.bitrate;
    rec_rate_ctl_t rate{};
    ASSERT_EQ(rec_calc_rate_ctl({1, row.bitrate, 0, 0}, rate), 0);
    p.setup = [&](iav_encode_setup_rec& enc) {
      ASSERT_EQ(rec_set_gop(row.gop, enc), 0);
      enc.average_bitrate = rate.average;
    };
    p.start = [&](iav_encode_start_rec& st) {
      st.vui_flags = VUI_ENABLE | VUI_TIMING_INFO_PRESENT;
      rec_set_encode_geometry(row.w, row.h, false, row.display_aspect, st);
    };
    const h264rec::Recording r = h264rec::record(p);
    ASSERT_GE(r.frames.size(), static_cast<size_t>(row.frames));
    hosttest::TempDir dir;
    const std::string file = dir / "rec.h264";
    ASSERT_TRUE(hosttest::write_file(file, r.stream()));

    const hosttest::Cmd s = hosttest::run(
        "ffprobe -v error -show_entries stream=width,height,sample_aspect_ratio -of csv=p=0 -f "
        "h264 '" +
        file + "'");
    EXPECT_EQ(s.out,
              std::to_string(row.w) + "," + std::to_string(row.height) + "," + row.sar + "\n");

    const auto probed = h264check::probe_frames(file);
    std::string types;
    for (size_t i = 0; i < probed.size() && i < row.gop.N; ++i) types += probed[i].type;
    EXPECT_EQ(types, row.types);
    ASSERT_GT(probed.size(), row.gop.N);
    EXPECT_EQ(probed[row.gop.N].type, 'I') << "the next GOP";

    const std::string trace = h264check::trace_headers(file);
    EXPECT_EQ(h264check::trace_value(trace, "colour_primaries"), 1);
    EXPECT_EQ(h264check::trace_value(trace, "matrix_coefficients"), 1);
    EXPECT_EQ(h264check::trace_value(trace, "frame_cropping_flag"), row.h == 1088 ? 1 : 0);
    if (row.h == 1088) {
      EXPECT_EQ(h264check::trace_value(trace, "frame_crop_bottom_offset"), 4);
    }
    EXPECT_EQ(h264check::decode_errors(file), "");
  }
}

TEST(AvEncoderStream, BitRateAsConfiguredAndChangedWhileEncoding) {
  auto rate_of = [](const h264rec::Recording& r, size_t from, size_t to) {
    uint64_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += r.frames[i].bytes.size();
    return static_cast<double>(bytes) * 8.0 * 30000.0 / 1001.0 / static_cast<double>(to - from);
  };
  h264rec::Plan p;
  p.M = 3;
  p.N = 15;
  p.frames = 240;
  rec_rate_ctl_t rate{};
  ASSERT_EQ(rec_calc_rate_ctl({1, 300000, 0, 0}, rate), 0);
  p.setup = [&](iav_encode_setup_rec& enc) { enc.average_bitrate = rate.average; };
  int32_t changed = -2;
  p.during = [&](int k) {
    if (k == 90) changed = rec_set_video_brate_realtime(800000 * 256 / 300000);
  };
  const h264rec::Recording r = h264rec::record(p);
  ASSERT_GE(r.frames.size(), 240u);
  EXPECT_EQ(changed, 0);
  EXPECT_NEAR(rate_of(r, 0, 90), 300000, 300000 * 0.15);
  EXPECT_NEAR(rate_of(r, 150, 240), 800000, 800000 * 0.10);
}

}  // namespace

namespace {

// The sequence headers of the flag word the pipe's compatibility setting leaves: a short encode
// traced by ffmpeg shows the timing as present and the frame rate as fixed.
TEST(AvEncoderStream, CompatibleVuiFlagsInTheSequenceHeader) {
  h264rec::Plan p;
  p.frames = 4;
  p.start = [](iav_encode_start_rec& st) {
    st.vui_flags = static_cast<uint16_t>(rec_sony_avc_vui(VUI_ENABLE));
  };
  const h264rec::Recording r = h264rec::record(p);
  ASSERT_GE(r.frames.size(), 4u);
  hosttest::TempDir dir;
  const std::string file = dir / "vui.h264";
  ASSERT_TRUE(hosttest::write_file(file, r.stream()));
  const std::string trace = h264check::trace_headers(file);
  EXPECT_EQ(h264check::trace_value(trace, "vui_parameters_present_flag"), 1);
  EXPECT_EQ(h264check::trace_value(trace, "timing_info_present_flag"), 1);
  EXPECT_EQ(h264check::trace_value(trace, "fixed_frame_rate_flag"), 1);
  EXPECT_EQ(h264check::trace_value(trace, "overscan_info_present_flag"), 0);
  EXPECT_EQ(h264check::decode_errors(file), "");
}

}  // namespace
