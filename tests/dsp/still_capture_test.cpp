// Still captures on the DSP model: a run of 0x4001 gives per picture a main JPEG, a screen-nail
// (when its size is given) and a thumbnail in the JPEG FIFO, then an end of stream; djpeg
// decodes them at their sizes, their quantisation tables are the matrix sent, and the frame
// stamped in the photo is the one its descriptor carries. The totals and the pictures in the DSP
// buffer are in the message. Beside it: blend areas burnt into the photo, Motion JPEG runs and
// photos of a picture in memory.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "osd_stamp.h"
#include "sim/dsp_io.h"
#include "sim/video.h"
#include "systest.h"

namespace {

sim::Board& board() { return ktest::board(); }

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string tmp(const std::string& name) {
  return ::testing::TempDir() + "still_" + std::to_string(getpid()) + "_" + name;
}

struct Pic {
  uint32_t frame_num, pts, type;
  std::vector<uint8_t> bytes;
};

struct StillRun {
  std::vector<Pic> pics;
  int eos = 0;
  uint32_t jpeg_total = 0, thumb_total = 0, raw_w = 0, raw_h = 0;
  uint32_t raw_addr = 0, thumb_y = 0, thumb_pitch = 0;
  std::vector<uint8_t> capture_states, op_modes, states;
  uint8_t qm[128];
  std::string trace;  // the DSP's command trace at the end
};

// A run of `pictures`; with `stop_at` >= 0, 0x4005 sent after that many frames.
// Starts a capture other than the still capture from the sensor, on the JPEG object.
using Starter = void (*)(uint32_t jpeg_obj);

// `before` runs before the capture starts (overlays); with `other`, that capture is started
// instead of the still capture, and `pictures` only sets how long the run is watched.
StillRun capture(uint32_t pictures, int stop_at = -1, Starter before = nullptr, Starter other = nullptr) {
  static StillRun run;
  static uint32_t n;
  static int stop;
  static Starter first, starter;
  run = StillRun{};
  n = pictures;
  stop = stop_at;
  first = before;
  starter = other;
  for (int i = 0; i < 128; ++i) run.qm[i] = static_cast<uint8_t>(2 + (i * 7) % 60);
  ktest::run(
      [] {
        dspboot::start(0x2000000);
        const uint32_t jpeg = iavobj_create(2u << 20, 0x1000);
        ASSERT_NE(jpeg, 0u);
        ASSERT_EQ(iav_default_cmd_config(1), 0);
        iav_jpeg_encode_setup_rec js = dspboot::jpeg_setup(run.qm, jpeg);
        ASSERT_EQ(dsp_jpeg_encode_setup_cmd(&js, 0), 0);
        ASSERT_EQ(iav_default_cmd_config(0), 0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        iav_still_capture_rec rec = dspboot::still_capture(n, 640, 480, 320, 240, jpeg);
        if (first) first(jpeg);
        if (starter) {
          starter(jpeg);
        } else {
          ASSERT_EQ(dsp_still_capture_cmd(&rec, 0), 0);
        }
        const uint32_t bits_base = iavobj_get_bits_base(jpeg), bits_lim = iavobj_get_bits_limit(jpeg);
        const uint32_t desc_base = iavobj_get_desc_base(jpeg), desc_lim = iavobj_get_desc_limit(jpeg);
        uint32_t next = desc_base;
        const uint32_t frames = stop >= 0 ? static_cast<uint32_t>(stop) + 4 : n + 4;
        for (uint32_t k = 0; k < frames; ++k) {
          if (static_cast<int>(k) == stop) {
            ASSERT_EQ(dsp_jpeg_stop_cmd(), 0);
          }
          const uint64_t f0 = board().dsp.frames();
          while (board().dsp.frames() == f0) dly_tsk(5);
          const auto* msg = iav_encode_msg_get();
          run.capture_states.push_back(msg->capture_state);
          run.op_modes.push_back(msg->encode_op_mode);
          run.states.push_back(msg->state);
          for (;;) {
            auto* d = dram_at<uint32_t>(next);
            const uint32_t size = d[3] >> 8;
            if (size == 0) break;
            if (size == 0xffffff) {
              ++run.eos;
            } else {
              const uint32_t start = arm_addr_of(d[2]);
              run.pics.push_back({d[0], d[1], d[3] & 7,
                                  sim::dsp::read_fifo(bits_base, bits_lim, start, start + size)});
            }
            d[3] &= 0xff;
            next = next + 16 > desc_lim ? desc_base : next + 16;
          }
        }
        const auto* msg = iav_encode_msg_get();
        run.jpeg_total = msg->total_pic_encoded_jpeg_mode;
        run.thumb_total = msg->total_thumbnail_encoded_jpeg_mode;
        run.raw_w = msg->raw_pic_width;
        run.raw_h = msg->raw_pic_height;
        run.raw_addr = msg->raw_pic_addr;
        run.thumb_y = msg->thumbnail_pic_y_addr;
        run.thumb_pitch = msg->thumbnail_pic_y_pitch;
        EXPECT_EQ(board().dsp.guard_errors(), 0u);
        run.trace = board().dsp.trace_text();
      },
      120 * sim::NS_PER_S);
  return run;
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> y;  // luma
  unsigned q[2][64] = {};  // quantisation tables, natural order
};

Decoded decode(const std::vector<uint8_t>& jpg) {
  Decoded d;
  jpeg_decompress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, jpg.data(), static_cast<unsigned long>(jpg.size()));
  jpeg_read_header(&ci, TRUE);
  for (int t = 0; t < 2; ++t)
    if (ci.quant_tbl_ptrs[t])
      for (int i = 0; i < 64; ++i) d.q[t][i] = ci.quant_tbl_ptrs[t]->quantval[i];
  ci.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&ci);
  d.w = static_cast<int>(ci.output_width);
  d.h = static_cast<int>(ci.output_height);
  std::vector<uint8_t> row(static_cast<size_t>(d.w) * 3);
  d.y.resize(static_cast<size_t>(d.w) * d.h);
  while (ci.output_scanline < ci.output_height) {
    const int r = static_cast<int>(ci.output_scanline);
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&ci, &p, 1);
    for (int x = 0; x < d.w; ++x) d.y[size_t(r) * d.w + x] = row[size_t(x) * 3];
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return d;
}

// djpeg's picture size for a JPEG, from the PPM header it writes.
std::pair<int, int> djpeg_size(const std::vector<uint8_t>& jpg, const std::string& name) {
  const std::string in = tmp(name + ".jpg"), out = tmp(name + ".ppm");
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()),
                                             static_cast<std::streamsize>(jpg.size()));
  if (sh("djpeg -ppm -outfile " + out + " " + in) != 0) return {-1, -1};
  std::ifstream f(out);
  std::string magic;
  int w = 0, h = 0;
  f >> magic >> w >> h;
  std::remove(in.c_str());
  std::remove(out.c_str());
  return {w, h};
}

TEST(StillCapture, ThreePicturesPerPhotoThenEndOfStream) {
  const StillRun r = capture(2);
  ASSERT_EQ(r.pics.size(), 6u);
  EXPECT_EQ(r.eos, 1);
  EXPECT_EQ(r.jpeg_total, 2u);
  EXPECT_EQ(r.thumb_total, 4u);  // a screen-nail and a thumbnail per photo
  EXPECT_EQ(r.raw_w, 640u);
  EXPECT_EQ(r.raw_h, 480u);
  EXPECT_NE(r.raw_addr, 0xdeadbeefu);
  EXPECT_NE(r.thumb_y, 0xdeadbeefu);
  EXPECT_EQ(r.thumb_pitch, 160u);
  // Busy while pictures remain, RJPEG_MODE while the run lasts, idle afterwards.
  EXPECT_NE(std::find(r.capture_states.begin(), r.capture_states.end(), 1), r.capture_states.end());
  EXPECT_NE(std::find(r.op_modes.begin(), r.op_modes.end(), 5), r.op_modes.end());
  EXPECT_EQ(r.capture_states.back(), 0);
  EXPECT_EQ(r.op_modes.back(), 5) << "the run's end is reported in RJPEG_MODE";

  constexpr struct {
    uint32_t type;
    int w, h;
  } kinds[3] = {{5, 640, 480}, {6, 320, 240}, {6, 160, 120}};
  uint32_t last_frame = 0;
  for (size_t i = 0; i < r.pics.size(); ++i) {
    SCOPED_TRACE(i);
    const Pic& p = r.pics[i];
    EXPECT_EQ(p.type, kinds[i % 3].type);
    EXPECT_EQ(djpeg_size(p.bytes, std::to_string(i)), std::make_pair(kinds[i % 3].w, kinds[i % 3].h));
    const Decoded d = decode(p.bytes);
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < 64; ++k) ASSERT_EQ(d.q[t][k], r.qm[64 * t + k]) << "table " << t << " entry " << k;
    if (i % 3 == 0) {
      // The main picture carries the frame it was taken at, as its descriptor says.
      EXPECT_EQ(sim::video::Scene::read_stamp(d.y.data(), d.w, d.h, d.w), static_cast<int64_t>(p.frame_num));
      if (i) {
        EXPECT_GT(p.frame_num, last_frame);
      }
      last_frame = p.frame_num;
    } else {
      EXPECT_EQ(p.frame_num, last_frame);  // the same photo's screen-nail and thumbnail
    }
  }
}

// Without a screen-nail size a photo is its main picture and its thumbnail: the DSP's count of
// JPEG pictures and thumbnails is twice the pictures.
TEST(StillCapture, WithoutAScreenNailSizeTwoPicturesPerPhoto) {
  const StillRun r = capture(2, -1, nullptr, [](uint32_t jpeg) {
    iav_still_capture_rec rec = dspboot::still_capture(2, 640, 480, 0, 0, jpeg);
    ASSERT_EQ(dsp_still_capture_cmd(&rec, 0), 0);
  });
  ASSERT_EQ(r.pics.size(), 4u);
  EXPECT_EQ(r.eos, 1);
  EXPECT_EQ(r.jpeg_total + r.thumb_total, 4u);
  for (size_t i = 0; i < r.pics.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.pics[i].type, i % 2 ? 6u : 5u);
    EXPECT_EQ(djpeg_size(r.pics[i].bytes, "two" + std::to_string(i)),
              i % 2 ? std::make_pair(160, 120) : std::make_pair(640, 480));
  }
}

// A stop ends a long run early, with one end of stream after whole photos.
TEST(StillCapture, StopEndsTheRun) {
  const StillRun r = capture(100, 3);
  EXPECT_EQ(r.eos, 1);
  EXPECT_EQ(r.pics.size() % 3, 0u);
  EXPECT_LT(r.pics.size(), 30u);
  EXPECT_EQ(r.jpeg_total, r.pics.size() / 3);
  EXPECT_EQ(r.capture_states.back(), 0);
}

}  // namespace

namespace {

// The blend for the main picture is burnt into the photo (compared with an unstamped photo of
// the same frame); the screen-nail has a blend target of its own and stays clean.
TEST(StillCapture, BlendAreasShowInThePhoto) {
  const StillRun plain = capture(1);
  const StillRun stamped = capture(1, -1, [](uint32_t) { ASSERT_EQ(osdstamp::send(1), 0); });
  ASSERT_EQ(plain.pics.size(), 3u);
  ASSERT_EQ(stamped.pics.size(), 3u);
  ASSERT_EQ(plain.pics[0].frame_num, stamped.pics[0].frame_num);
  const Decoded a = decode(plain.pics[0].bytes), b = decode(stamped.pics[0].bytes);
  ASSERT_EQ(a.w, b.w);
  osdstamp::expect_stamped(b.y.data(), a.y.data(), a.w, 3.0);
  EXPECT_EQ(plain.pics[1].bytes, stamped.pics[1].bytes);
}

}  // namespace

namespace {

// Blend planes that run past the end of memory are left out with a note in the trace: the
// photo is taken as without them, and nothing is read outside memory.
TEST(StillCapture, BlendPlanesOutsideMemoryAreLeftOut) {
  const StillRun plain = capture(1);
  const StillRun r = capture(1, -1, [](uint32_t) {
    iav_osd_blend_rec rec{};
    rec.still_osd = 1;
    rec.enable = 1;
    rec.osd_addr_y = rec.osd_addr_uv = rec.alpha_addr_y = 0xc7ffff00;  // the last 256 bytes
    rec.main = {64, 64, 32, 0, 0};
    ASSERT_EQ(dsp_osd_blend_cmd(&rec), 0);
  });
  ASSERT_EQ(r.pics.size(), 3u);
  EXPECT_EQ(r.pics[0].bytes, plain.pics[0].bytes);
  EXPECT_NE(r.trace.find("blend area 1 has no usable planes"), std::string::npos);
}

// Motion JPEG: one picture per frame (here every other frame, M 1 of N 2) for the duration,
// each at the encode size with the matrix sent and the frame it was taken at, the JPEG insert
// over its rows; MJPEG_MODE while it runs, its end told once in that mode (idle) with the end of
// stream, then VIDEO_MODE, from which a still enters timer mode again.
constexpr osdstamp::Area MJPEG_INSERT{0, 200, 128, 16, 16, 255, true};

TEST(StillCapture, MotionJpegForItsDuration) {
  const StillRun r = capture(12, -1, nullptr, [](uint32_t) {
    const uint32_t obj = iavobj_create(0x1000, 0);
    const uint32_t y = iavobj_get_bits_base(obj), uv = y + 128 * 16;
    std::memset(dram_ptr(y), MJPEG_INSERT.luma, 128 * 16);
    std::memset(dram_ptr(uv), 128, 128 * 8);
    iav_osd_insert_rec ins{};
    ins.enable = 1;
    ins.y_osd_addr_mjpeg = y;
    ins.uv_osd_addr_mjpeg = uv;
    ins.osd_width_mjpeg = ins.osd_pitch_mjpeg = 128;
    ins.osd_height_mjpeg = 16;
    ins.osd_vertical_position_mjpeg = MJPEG_INSERT.y;
    ASSERT_EQ(dsp_osd_insert_cmd(&ins), 0);
    iav_mjpeg_capture_rec m{};
    m.encode_duration = 4;
    m.framerate_control_M = 1;
    m.framerate_control_N = 2;
    ASSERT_EQ(dsp_mjpeg_capture_cmd(&m), 0);
  });
  ASSERT_EQ(r.pics.size(), 4u);
  EXPECT_EQ(r.eos, 1);
  EXPECT_EQ(r.jpeg_total, 4u);
  const auto last = std::find(r.op_modes.rbegin(), r.op_modes.rend(), 3);
  ASSERT_NE(last, r.op_modes.rend());
  const size_t end = static_cast<size_t>(r.op_modes.rend() - last) - 1;
  EXPECT_EQ(r.states[end], 0) << "the end told in MJPEG_MODE";
  EXPECT_GE(std::count(r.op_modes.begin(), r.op_modes.end(), 3), 4);
  ASSERT_LT(end + 1, r.op_modes.size());
  for (size_t k = end + 1; k < r.op_modes.size(); ++k) EXPECT_EQ(r.op_modes[k], 1) << k;
  for (size_t i = 0; i < r.pics.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.pics[i].type, 5u);
    EXPECT_EQ(djpeg_size(r.pics[i].bytes, "mj" + std::to_string(i)), std::make_pair(640, 480));
    const Decoded d = decode(r.pics[i].bytes);
    EXPECT_EQ(d.q[0][5], r.qm[5]);
    EXPECT_EQ(d.q[1][9], r.qm[64 + 9]);
    EXPECT_EQ(sim::video::Scene::read_stamp(d.y.data(), d.w, d.h, d.w), static_cast<int64_t>(r.pics[i].frame_num));
    EXPECT_NEAR(osdstamp::mean(d.y.data(), d.w, MJPEG_INSERT), MJPEG_INSERT.luma, 3.0);
    if (i) {
      EXPECT_EQ(r.pics[i].frame_num - r.pics[i - 1].frame_num, 2u);
    }
  }
}

// A stop ends a Motion JPEG capture without a duration.
TEST(StillCapture, StopEndsMotionJpeg) {
  const StillRun r = capture(8, 3, nullptr, [](uint32_t) {
    iav_mjpeg_capture_rec m{};
    m.encode_duration = 0xffffffff;
    ASSERT_EQ(dsp_mjpeg_capture_cmd(&m), 0);
  });
  EXPECT_EQ(r.eos, 1);
  EXPECT_GE(r.pics.size(), 2u);
  EXPECT_LE(r.pics.size(), 5u);
}

// A picture in memory coded as a photo, the main picture the picture given: luma and
// interleaved chroma with pitches, coded with its screen-nail and thumbnail at their sizes; or
// the DSP's own raw picture (input format 0, no chroma address: its chroma follows its luma)
// asked with no screen-nail and no thumbnail size, coded as the main picture alone.
constexpr int MEM_W = 320, MEM_H = 240, MEM_PITCH = 384;
uint8_t mem_luma(int x, int y) { return static_cast<uint8_t>(16 + (x * 200 / MEM_W + y / 8) % 220); }

TEST(StillCapture, PictureFromMemory) {
  struct Row {
    bool raw;
    std::vector<std::pair<int, int>> sizes;
  };
  const Row rows[] = {{false, {{MEM_W, MEM_H}, {160, 120}, {80, 60}}}, {true, {{MEM_W, MEM_H}}}};
  static bool raw;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw ? "raw" : "YUV");
    raw = row.raw;
    const StillRun r = capture(3, -1, nullptr, [](uint32_t jpeg) {
      const uint32_t obj = iavobj_create(MEM_PITCH * MEM_H * 2, 0);
      const uint32_t y = iavobj_get_bits_base(obj), uv = y + MEM_PITCH * MEM_H;
      for (int j = 0; j < MEM_H; ++j)
        for (int i = 0; i < MEM_PITCH; ++i) dram_at<uint8_t>(y)[j * MEM_PITCH + i] = i < MEM_W ? mem_luma(i, j) : 0;
      std::memset(dram_ptr(uv), 128, MEM_PITCH * MEM_H / 2);
      iav_still_processing_rec rec{};
      rec.output_select = 5;
      rec.input_format = raw ? 0 : 1;
      rec.input_address = y;
      rec.input_chroma_address = raw ? 0 : uv;
      rec.input_pitch = MEM_PITCH;
      rec.input_chroma_pitch = MEM_PITCH;
      rec.input_w = rec.main_w = rec.encode_w = MEM_W;
      rec.input_h = rec.main_h = rec.encode_h = MEM_H;
      if (!raw) {
        rec.preview_w = 160;
        rec.preview_h = 120;
        rec.thumbnail_w = 80;
        rec.thumbnail_h = 60;
      }
      rec.jpeg_obj = jpeg;
      ASSERT_EQ(dsp_still_processing_from_memory_cmd(&rec), 0);
    });
    ASSERT_EQ(r.pics.size(), row.sizes.size());
    EXPECT_EQ(r.eos, 1);
    for (size_t i = 0; i < r.pics.size(); ++i) {
      EXPECT_EQ(r.pics[i].type, i ? 6u : 5u);
      EXPECT_EQ(djpeg_size(r.pics[i].bytes, "mem" + std::to_string(i)), row.sizes[i]);
    }
    const Decoded d = decode(r.pics[0].bytes);
    double err = 0;
    for (int j = 0; j < MEM_H; ++j)
      for (int i = 0; i < MEM_W; ++i) err += std::abs(d.y[size_t(j) * MEM_W + i] - mem_luma(i, j));
    EXPECT_LT(err / (MEM_W * MEM_H), 6.0);
  }
}

// What a still run gives follows its output_select: 0 every output; otherwise bit 0 the raw
// picture, bit 1 the YUV pictures (thumbnail among them) and bit 2 the JPEG pictures. The run
// ends with its end of stream whatever it was asked for.
TEST(StillCapture, OutputSelectChoosesWhatTheRunGives) {
  struct Row {
    uint8_t select;
    size_t pictures;
    bool raw, yuv;
  };
  const Row rows[] = {{0, 3, true, true}, {3, 0, true, true}, {4, 3, false, false}, {2, 0, false, true}};
  static uint8_t select;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.select));
    select = row.select;
    const StillRun r = capture(1, -1, nullptr, [](uint32_t jpeg) {
      iav_still_capture_rec rec = dspboot::still_capture(1, 640, 480, 320, 240, jpeg);
      rec.output_select = select;
      ASSERT_EQ(dsp_still_capture_cmd(&rec, 0), 0);
    });
    EXPECT_EQ(r.pics.size(), row.pictures);
    EXPECT_EQ(r.eos, 1);
    EXPECT_EQ(r.jpeg_total, row.pictures / 3);
    EXPECT_EQ(r.raw_addr != 0xdeadbeefu, row.raw);
    EXPECT_EQ(r.thumb_y != 0xdeadbeefu, row.yuv);
  }
}

}  // namespace
