// Playback on the DSP model: an x264-made clip (CABAC, B pictures) fed into the decode bits FIFO
// in pieces, shown picture by picture as ffmpeg decodes it; pause, step and resume; a damaged
// slice counted as errors; a JPEG still shown on the video output as djpeg decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "sim/capture.h"
#include "systest.h"

namespace {

sim::Board& board() { return ktest::board(); }

std::string tmp(const std::string& name) {
  return ::testing::TempDir() + "dsp_dec_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The clip: 320x240, 24 pictures, CABAC, two B pictures between references, an end-of-stream
// NAL unit at the end; and ffmpeg's decoding of it, picture after picture.
struct Clip {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> frames;  // yuv420p
  static constexpr unsigned W = 320, H = 240, N = 24;
};

const Clip& clip() {
  static Clip c = [] {
    Clip k;
    const std::string es = tmp("clip.264"), raw = tmp("clip.yuv");
    EXPECT_EQ(sh("ffmpeg -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 24 -c:v libx264 "
                 "-preset fast -profile:v main -x264-params cabac=1:bframes=2:b-pyramid=0:keyint=12 "
                 "-f h264 " + es),
              0);
    EXPECT_EQ(sh("ffmpeg -y -i " + es + " -f rawvideo -pix_fmt yuv420p " + raw), 0);
    k.stream = slurp(es);
    for (uint8_t b : {0, 0, 0, 1, 0x0b}) k.stream.push_back(b);
    const std::vector<uint8_t> all = slurp(raw);
    const size_t fs = Clip::W * Clip::H * 3 / 2;
    for (size_t at = 0; at + fs <= all.size(); at += fs)
      k.frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + fs));
    std::remove(es.c_str());
    std::remove(raw.c_str());
    return k;
  }();
  return c;
}

std::vector<uint8_t> packed(const sim::dsp::YuvPicture& p) {
  std::vector<uint8_t> v(p.y);
  v.insert(v.end(), p.u.begin(), p.u.end());
  v.insert(v.end(), p.v.begin(), p.v.end());
  return v;
}

// The interface started on the microcode, booted into DECODE_MODE, a 1 MB decode object bound.
uint32_t start_decode() {
  dspboot::start(0x400000);
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
  EXPECT_EQ(iav_boot_dsp(DECODE_MODE), 0);
  const uint32_t obj = iavobj_create(0x100000, 0x1000);
  EXPECT_NE(obj, 0u);
  EXPECT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, obj), 0);
  iav_h264_decode_setup_rec s{};
  s.bits_obj_a = obj;
  s.selector = 1;
  EXPECT_EQ(dsp_h264_decode_setup_cmd(&s), 0);
  return obj;
}

// Copies the stream into the object's bits buffer, then starts decoding with the first piece and
// hands the rest over in pieces, one piece every `gap` ms.
void play(uint32_t obj, const std::vector<uint8_t>& s, size_t piece, RELTIM gap) {
  const uint32_t base = iavobj_get_bits_base(obj);
  std::memcpy(dram_ptr(base), s.data(), s.size());
  size_t at = std::min(piece, s.size());
  iav_h264_decode_rec d{base, base + static_cast<uint32_t>(at) - 1, 1, 0, 1, 0, 0};
  ASSERT_EQ(dsp_h264_decode_cmd(&d), 0);
  while (at < s.size()) {
    dly_tsk(gap);
    const size_t n = std::min(piece, s.size() - at);
    const iav_h264_bits_fifo_update_rec u{base + static_cast<uint32_t>(at),
                                          base + static_cast<uint32_t>(at + n) - 1, 1};
    ASSERT_EQ(dsp_h264_decode_bits_fifo_update_cmd(&u), 0);
    at += n;
  }
}

void trick(uint8_t mode) {
  const uint8_t r[2] = {0, mode};
  ASSERT_EQ(dsp_h264_trickplay_cmd(r), 0);
}

TEST(DspDecode, PlaysTheClipAsFfmpegDecodesIt) {
  const Clip& c = clip();
  ASSERT_EQ(c.frames.size(), Clip::N);
  static std::vector<std::vector<uint8_t>> shown;
  shown.clear();
  uint32_t read_addr = 0, want_addr = 0, errors = 99, fw_count = 0;
  uint8_t state = 0;
  ktest::run([&] {
    const uint32_t obj = start_decode();
    board().dsp.decoder().on_display = [](const sim::dsp::YuvPicture& p) {
      shown.push_back(packed(p));
    };
    play(obj, c.stream, 3000, 15);
    dly_tsk(1000);
    read_addr = board().dsp.decoder().read_addr();
    want_addr = dsp_addr_of(iavobj_get_bits_base(obj)) + static_cast<uint32_t>(c.stream.size());
    errors = iav_get_decode_error_count();
    fw_count = static_cast<uint32_t>(iav_get_decoded_pic_number());
    state = static_cast<uint8_t>(iav_get_decode_state());
    board().dsp.decoder().on_display = nullptr;
  });
  ASSERT_EQ(shown.size(), c.frames.size());
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_TRUE(shown[i] == c.frames[i]) << "picture " << i;
  EXPECT_EQ(read_addr, want_addr) << "the consumed address reaches the end";
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(fw_count, Clip::N);
  EXPECT_EQ(state, DEC_H264DEC_STATE);
}

TEST(DspDecode, PauseHoldsStepAdvancesResumeGoesOn) {
  const Clip& c = clip();
  uint32_t at_pause = 0, after_wait = 0, after_step = 0, after_wait2 = 0, at_end = 0;
  bool same_picture = false, stepped_right = false;
  ktest::run([&] {
    const uint32_t obj = start_decode();
    play(obj, c.stream, c.stream.size(), 0);
    dly_tsk(100);
    trick(DSP_TRICK_PAUSE);
    dly_tsk(50);
    sim::dsp::Decoder& d = board().dsp.decoder();
    at_pause = d.decoded();
    const auto held = packed(d.shown());
    dly_tsk(100);
    after_wait = d.decoded();
    same_picture = packed(d.shown()) == held;
    trick(DSP_TRICK_STEP);
    dly_tsk(50);
    after_step = d.decoded();
    stepped_right = after_step >= 1 && packed(d.shown()) == c.frames[after_step - 1];
    dly_tsk(100);
    after_wait2 = d.decoded();
    trick(DSP_TRICK_RESUME);
    dly_tsk(1000);
    at_end = d.decoded();
  });
  EXPECT_GT(at_pause, 0u);
  EXPECT_LT(at_pause, Clip::N);
  EXPECT_EQ(after_wait, at_pause);
  EXPECT_TRUE(same_picture);
  EXPECT_EQ(after_step, at_pause + 1);
  EXPECT_TRUE(stepped_right);
  EXPECT_EQ(after_wait2, after_step);
  EXPECT_EQ(at_end, Clip::N);
}

// Bytes in the middle of a picture's slice data overwritten: the decoder conceals and counts.
TEST(DspDecode, ADamagedSliceRaisesTheErrorCounts) {
  std::vector<uint8_t> s = clip().stream;
  // The fourth slice NAL unit (types 1 and 5): damage 40 bytes from its middle.
  size_t slice_at = 0;
  int slices = 0;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && ((s[i + 3] & 0x1f) == 1 || (s[i + 3] & 0x1f) == 5)) {
      if (++slices == 4) {
        slice_at = i;
        break;
      }
    }
  }
  ASSERT_NE(slice_at, 0u);
  for (size_t k = 0; k < 40; ++k) s[slice_at + 30 + k] = static_cast<uint8_t>(0x5a + k * 7);
  uint32_t model_errors = 0, fw_errors = 0, shown = 0;
  ktest::run([&] {
    const uint32_t obj = start_decode();
    play(obj, s, 4096, 10);
    dly_tsk(1000);
    model_errors = board().dsp.decoder().errors();
    fw_errors = iav_get_decode_error_count();
    shown = board().dsp.decoder().decoded();
  });
  EXPECT_GT(model_errors, 0u);
  EXPECT_EQ(fw_errors, model_errors) << "the decode message carries the count";
  EXPECT_GT(shown, Clip::N / 2) << "playback goes on past the damage";
}

// A photo decoded with 0x5003 is what the TV shows, as djpeg decodes it, scaled to the screen.
TEST(DspDecode, AJpegStillOnTheVideoOutput) {
  const std::string jpg = tmp("photo.jpg"), ppm = tmp("photo.ppm");
  ASSERT_EQ(sh("ffmpeg -y -f lavfi -i testsrc2=size=640x360 -frames:v 1 -q:v 3 " + jpg), 0);
  ASSERT_EQ(sh("djpeg -ppm -outfile " + ppm + " " + jpg), 0);
  const std::vector<uint8_t> photo = slurp(jpg);
  const std::vector<uint8_t> pnm = slurp(ppm);
  std::remove(jpg.c_str());
  std::remove(ppm.c_str());
  // P6 header: "P6\n640 360\n255\n".
  const std::string head = "P6\n640 360\n255\n";
  ASSERT_EQ(std::string(pnm.begin(), pnm.begin() + static_cast<long>(head.size())), head);
  const uint8_t* rgb = pnm.data() + head.size();
  sim::Picture tv, zoomed;
  uint8_t state = 0;
  uint32_t width = 0, height = 0;
  ktest::run([&] {
    dspboot::start(0x400000);
    iav_default_cmd_config(1);
    iav_default_cmd_config(0);
    ASSERT_EQ(iav_boot_dsp(DECODE_MODE), 0);
    const uint32_t obj = iavobj_create(0x80000, 0x400);
    ASSERT_NE(obj, 0u);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, obj), 0);
    iav_jpeg_decode_setup_rec js{};
    js.bits_obj = obj;
    ASSERT_EQ(dsp_jpeg_decode_setup_cmd(&js), 0);
    const uint32_t base = iavobj_get_bits_base(obj);
    std::memcpy(dram_ptr(base), photo.data(), photo.size());
    const iav_jpeg_decode_rec d{base, base + static_cast<uint32_t>(photo.size()) - 1, 0, 0, {}, 0, 1, 0, {}};
    ASSERT_EQ(dsp_jpeg_decode_cmd(&d), 0);
    dly_tsk(100);
    // The TV encoder and the output's active area, as the video drivers would set them.
    board().vout.write(sim::Vout::TVE_FSC, 0x1f, 4);
    board().vout.write(sim::Vout::ACT_END, 0x01e002cf, 4);
    tv = sim::capture(board(), sim::Screen::Tv);
    state = static_cast<uint8_t>(iav_get_decode_state());
    uint32_t info[5] = {};
    iav_get_jpeg_decode_info(info);
    width = info[3];
    height = info[4];
    // The still kept for the ARM: luma lines of `pitch` bytes, BT.601 of the decoded pixels.
    EXPECT_EQ(info[0] & 0x0fffffffu, 0x03500000u) << "the start of the DSP's buffer";
    EXPECT_EQ(info[2], 640u);
    const uint8_t* y = dram_at<uint8_t>(info[0] | 0xc0000000u);
    for (unsigned k : {0u, 1000u, 100000u, 230399u}) {
      const unsigned px = k % 640, py = k / 640;
      const uint8_t* c = rgb + size_t(k) * 3;
      const double want = 16 + (65.481 * c[0] + 128.553 * c[1] + 24.966 * c[2]) / 255;
      EXPECT_NEAR(y[size_t(py) * info[2] + px], want, 1.0) << k;
    }
    // Rescaled: the top-left quarter of the photo (zoom 2 around (160, 90)) in the top-left
    // quarter of the screen, the whole photo small in a picture-in-picture window.
    iav_rescale_postproc_rec rs{};
    rs.input_center_x = 160;
    rs.input_center_y = 90;
    rs.display_win_width = 360;
    rs.display_win_height = 240;
    rs.zoom_factor_x = rs.zoom_factor_y = 0x20000;
    rs.pip_enable = 1;
    rs.pip_x_offset = 400;
    rs.pip_y_offset = 300;
    rs.pip_x_size = 160;
    rs.pip_y_size = 90;
    ASSERT_EQ(dsp_rescale_postproc_cmd(&rs), 0);
    dly_tsk(100);
    zoomed = sim::capture(board(), sim::Screen::Tv);
  });
  EXPECT_EQ(state, DEC_JPEGSTILL_STATE);
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 360u);
  ASSERT_EQ(tv.width, 720u);
  ASSERT_EQ(tv.height, 480u);
  size_t differ = 0;
  for (unsigned y = 0; y < tv.height; ++y)
    for (unsigned x = 0; x < tv.width; ++x) {
      const unsigned sx = x * 640 / tv.width, sy = y * 360 / tv.height;
      differ += std::memcmp(&tv.rgb[(size_t(y) * tv.width + x) * 3], rgb + (size_t(sy) * 640 + sx) * 3, 3) != 0;
    }
  EXPECT_EQ(differ, 0u);
  ASSERT_EQ(zoomed.width, 720u);
  ASSERT_EQ(zoomed.height, 480u);
  const auto at = [&zoomed](unsigned x, unsigned y) { return &zoomed.rgb[(size_t(y) * 720 + x) * 3]; };
  size_t wrong = 0;
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 720; ++x) {
      const uint8_t black[3] = {0, 0, 0};
      const uint8_t* want = black;
      if (x < 360 && y < 240) want = rgb + (size_t(y * 180 / 240) * 640 + x * 320 / 360) * 3;
      else if (x >= 400 && x < 560 && y >= 300 && y < 390) want = rgb + (size_t((y - 300) * 4) * 640 + (x - 400) * 4) * 3;
      wrong += std::memcmp(at(x, y), want, 3) != 0;
    }
  EXPECT_EQ(wrong, 0u);
}

// A raw picture (luma lines of `pitch` bytes, the interleaved chroma plane after them, as this
// DSP leaves one at a still capture) shown as a still: on the output scaled as any still, its
// size in the message.
TEST(DspDecode, ARawPictureOnTheVideoOutput) {
  constexpr unsigned W = 320, H = 240, PITCH = 352;
  const auto luma = [](unsigned x, unsigned y) { return static_cast<uint8_t>(16 + (x + 2 * y) % 219); };
  const auto cb = [](unsigned x, unsigned) { return static_cast<uint8_t>(64 + x / 4); };
  const auto cr = [](unsigned, unsigned y) { return static_cast<uint8_t>(200 - y / 2); };
  sim::Picture tv;
  uint32_t info[5] = {};
  uint8_t state = 0;
  ktest::run([&] {
    start_decode();
    const uint32_t obj = iavobj_create(PITCH * H * 2, 0);
    const uint32_t base = iavobj_get_bits_base(obj);
    uint8_t* y = dram_at<uint8_t>(base);
    uint8_t* uv = y + PITCH * H;
    for (unsigned r = 0; r < H; ++r)
      for (unsigned x = 0; x < W; ++x) {
        y[r * PITCH + x] = luma(x, r);
        if ((r | x) & 1) continue;
        uv[r / 2 * PITCH + x] = cb(x, r);
        uv[r / 2 * PITCH + x + 1] = cr(x, r);
      }
    iav_raw_pic_decode_rec rec{};
    rec.raw_pic_addr = base;
    rec.input_width = W;
    rec.input_height = H;
    rec.input_pitch = PITCH;
    ASSERT_EQ(dsp_raw_pic_decode_cmd(&rec), 0);
    dly_tsk(100);
    board().vout.write(sim::Vout::TVE_FSC, 0x1f, 4);
    board().vout.write(sim::Vout::ACT_END, 0x01e002cf, 4);
    tv = sim::capture(board(), sim::Screen::Tv);
    state = static_cast<uint8_t>(iav_get_decode_state());
    iav_get_jpeg_decode_info(info);
  });
  EXPECT_EQ(state, DEC_JPEGSTILL_STATE);
  EXPECT_EQ(info[3], W);
  EXPECT_EQ(info[4], H);
  ASSERT_EQ(tv.width, 720u);
  size_t differ = 0;
  for (unsigned yy = 0; yy < tv.height; ++yy)
    for (unsigned x = 0; x < tv.width; ++x) {
      const unsigned sx = x * W / tv.width, sy = yy * H / tv.height;
      uint8_t want[3];
      sim::Vout::ycbcr_to_rgb(uint32_t{luma(sx, sy)} << 16 | uint32_t{cb(sx & ~1u, sy)} << 8 | cr(sx, sy & ~1u), want);
      differ += std::memcmp(&tv.rgb[(size_t(yy) * tv.width + x) * 3], want, 3) != 0;
    }
  EXPECT_EQ(differ, 0u);
}

// Six thumbnails on one screen: each lands in its rectangle as djpeg decodes it, scaled; the rest
// of the screen stays black; a stop takes the screen down through its transition.
TEST(DspDecode, MultiSceneThumbnailsLandInTheirRectangles) {
  const char* colours[6] = {"red", "green", "blue", "yellow", "white", "magenta"};
  struct Rect { unsigned x, y, w, h; };
  const Rect rects[6] = {{20, 20, 200, 150}, {260, 20, 200, 150}, {500, 20, 200, 150},
                         {20, 250, 96, 64}, {260, 250, 48, 32}, {500, 250, 210, 200}};
  std::vector<std::vector<uint8_t>> jpegs, pixels;
  for (int i = 0; i < 6; ++i) {
    const std::string jpg = tmp("t" + std::to_string(i) + ".jpg"), rgb = tmp("t.rgb");
    // A coloured square with a test pattern in it, so that scaling shows.
    ASSERT_EQ(sh(std::string("ffmpeg -y -f lavfi -i testsrc2=size=96x64 -vf drawbox=c=") +
                 colours[i] + ":t=12 -frames:v 1 " + jpg), 0);
    // djpeg's decoding of the picture, scaled to its rectangle by ffmpeg.
    const std::string ppm = tmp("t.ppm");
    ASSERT_EQ(sh("djpeg -ppm -outfile " + ppm + " " + jpg), 0);
    const unsigned w = std::min(rects[i].w, 720 - rects[i].x), h = std::min(rects[i].h, 480 - rects[i].y);
    ASSERT_EQ(sh("ffmpeg -y -i " + ppm + " -vf scale=" + std::to_string(rects[i].w) + ":" +
                 std::to_string(rects[i].h) + ":flags=bicubic,crop=" + std::to_string(w) + ":" +
                 std::to_string(h) + ":0:0 -f rawvideo -pix_fmt rgb24 " + rgb), 0);
    jpegs.push_back(slurp(jpg));
    pixels.push_back(slurp(rgb));
    ASSERT_EQ(pixels.back().size(), size_t(w) * h * 3);
    std::remove(jpg.c_str());
    std::remove(ppm.c_str());
    std::remove(rgb.c_str());
  }
  static sim::dsp::YuvPicture screen;
  uint8_t state_shown = 0, state_after = 0;
  ktest::run([&] {
    const uint32_t obj = start_decode();
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, obj), 0);
    iav_jpeg_decode_setup_rec js{};
    js.bits_obj = obj;
    ASSERT_EQ(dsp_jpeg_decode_setup_cmd(&js), 0);
    iav_multi_scene_decode_rec ms{};
    ms.total_scenes = 6;
    ms.scene_num = 6;
    uint32_t at = iavobj_get_bits_base(obj);
    for (int i = 0; i < 6; ++i) {
      std::memcpy(dram_ptr(at), jpegs[i].data(), jpegs[i].size());
      ms.scene[i] = {uint16_t(rects[i].x), uint16_t(rects[i].y), uint16_t(rects[i].w),
                     uint16_t(rects[i].h), at, uint32_t(jpegs[i].size()), 0, 0, uint8_t(i), 0};
      at += (static_cast<uint32_t>(jpegs[i].size()) + 31) & ~31u;
    }
    ASSERT_EQ(dsp_multi_scene_decode_cmd(&ms), 0);
    dly_tsk(100);
    screen = board().dsp.decoder().shown();
    state_shown = static_cast<uint8_t>(iav_get_decode_state());
    const uint8_t stop[2] = {0, 0};
    ASSERT_EQ(dsp_h264_decode_stop_cmd(stop), 0);
    dly_tsk(100);
    state_after = static_cast<uint8_t>(iav_get_decode_state());
  });
  EXPECT_EQ(state_shown, DEC_MULTISCENE_STATE);
  EXPECT_EQ(state_after, DEC_IDLE_STATE);
  ASSERT_EQ(screen.width, 720u);
  ASSERT_EQ(screen.height, 480u);
  std::vector<int> owner(720 * 480, -1);
  for (int i = 0; i < 6; ++i)
    for (unsigned y = 0; y < rects[i].h && rects[i].y + y < 480; ++y)
      for (unsigned x = 0; x < rects[i].w && rects[i].x + x < 720; ++x)
        owner[(rects[i].y + y) * 720 + rects[i].x + x] = i;
  // Outside the rectangles the screen is black; inside, each picture is djpeg's decoding scaled
  // by ffmpeg, within a step or two of rounding (PSNR of the rectangle above 35 dB).
  size_t wrong = 0;
  double sq[6] = {}, n[6] = {};
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 720; ++x) {
      const int i = owner[y * 720 + x];
      const uint8_t* got = &screen.rgb[(size_t(y) * 720 + x) * 3];
      if (i < 0) {
        const uint8_t black[3] = {0, 0, 0};
        wrong += std::memcmp(got, black, 3) != 0;
        continue;
      }
      const unsigned w = std::min(rects[i].w, 720 - rects[i].x);
      const uint8_t* want = &pixels[i][(size_t(y - rects[i].y) * w + x - rects[i].x) * 3];
      for (int k = 0; k < 3; ++k) sq[i] += (got[k] - want[k]) * (got[k] - want[k]);
      n[i] += 3;
    }
  EXPECT_EQ(wrong, 0u);
  for (int i = 0; i < 6; ++i) {
    const double mse = sq[i] / n[i];
    EXPECT_GT(mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), 35.0) << "rectangle " << i;
  }
}

// A capture of the paused movie: the main picture and its thumbnail, in the two areas of the JPEG
// object, decode with djpeg to the paused picture at their sizes, their quantisation tables are the
// matrix sent, and the decode message counts the capture with both sizes.
TEST(DspDecode, ACaptureOfThePausedMovie) {
  const Clip& c = clip();
  static uint8_t qm[128];
  for (int i = 0; i < 128; ++i) qm[i] = static_cast<uint8_t>(i < 64 ? 2 + i / 16 : 3 + (i - 64) / 16);
  static std::vector<uint8_t> main_jpg, thumb_jpg, paused;
  uint32_t msg_count = 0, msg_size = 0, msg_thumb = 0;
  ktest::run([&] {
    const uint32_t obj = start_decode();
    const uint32_t jobj = iavobj_create(0x100000, 0x400);
    ASSERT_NE(jobj, 0u);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, jobj), 0);
    play(obj, c.stream, c.stream.size(), 0);
    dly_tsk(100);
    trick(DSP_TRICK_PAUSE);
    dly_tsk(50);
    sim::dsp::Decoder& d = board().dsp.decoder();
    paused = packed(d.shown());
    iav_capture_video_picture_rec r{};
    std::memcpy(r.quant_matrix, qm, sizeof qm);
    r.thumbnail_width = 160;
    r.thumbnail_height = 120;
    r.jpeg_obj = jobj;
    ASSERT_EQ(dsp_capture_video_picture_cmd(&r), 0);
    dly_tsk(100);
    const uint32_t base = iavobj_get_bits_base(jobj), lim = iavobj_get_bits_limit(jobj);
    const uint8_t* m = dram_at<uint8_t>(base);
    main_jpg.assign(m, m + d.capture_size());
    const uint8_t* t = dram_at<uint8_t>(lim - DSP_CAPTURE_THUMB_SIZE + 1);
    thumb_jpg.assign(t, t + d.capture_thumb_size());
    // The newest decode message: captures while playing, the two sizes.
    const uint8_t* rq = dram_at<uint8_t>(iav_boot_rec_get()->result_queue);
    const uint8_t* msg = rq;
    for (uint32_t k = 1; k < 16; ++k) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, rq + k * 0x80 + 4, 4);  // the DSP's frame number
      std::memcpy(&b, msg + 4, 4);
      if (a > b) msg = rq + k * 0x80;
    }
    std::memcpy(&msg_count, msg + 0x18, 4);
    std::memcpy(&msg_size, msg + 0x28, 4);
    std::memcpy(&msg_thumb, msg + 0x3c, 4);
  });
  EXPECT_EQ(msg_count, 1u);
  EXPECT_EQ(msg_size, main_jpg.size());
  EXPECT_EQ(msg_thumb, thumb_jpg.size());
  ASSERT_GT(main_jpg.size(), 100u);
  ASSERT_GT(thumb_jpg.size(), 100u);
  // Quantisation tables: DQT holds them in zigzag order.
  static const int natural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  int tables = 0;
  for (size_t i = 0; i + 4 < main_jpg.size(); ++i) {
    if (main_jpg[i] != 0xff || main_jpg[i + 1] != 0xdb) continue;
    const size_t len = size_t(main_jpg[i + 2]) << 8 | main_jpg[i + 3];
    for (size_t at = i + 4; at + 65 <= i + 2 + len; at += 65) {
      const int id = main_jpg[at] & 0xf;
      for (int k = 0; k < 64; ++k) EXPECT_EQ(main_jpg[at + 1 + k], qm[64 * id + natural[k]]) << id << " " << k;
      ++tables;
    }
  }
  EXPECT_EQ(tables, 2);
  // djpeg's decoding against the paused picture (PSNR of the luma, through BT.601).
  auto judge = [](const std::vector<uint8_t>& jpg, unsigned w, unsigned h) {
    const std::string f = tmp("cap.jpg"), ppm = tmp("cap.ppm");
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()),
                                             static_cast<long>(jpg.size()));
    EXPECT_EQ(sh("djpeg -ppm -outfile " + ppm + " " + f), 0);
    const std::vector<uint8_t> pnm = slurp(ppm);
    std::remove(f.c_str());
    std::remove(ppm.c_str());
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    EXPECT_EQ(std::string(pnm.begin(), pnm.begin() + static_cast<long>(std::min(head.size(), pnm.size()))), head);
    if (pnm.size() != head.size() + size_t(w) * h * 3) return 0.0;
    double se = 0;
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        const uint8_t* p = &pnm[head.size() + (size_t(y) * w + x) * 3];
        const double Y = 16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255;
        const unsigned sx = x * Clip::W / w, sy = y * Clip::H / h;
        const double d = Y - paused[size_t(sy) * Clip::W + sx];
        se += d * d;
      }
    const double mse = se / (double(w) * h);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  };
  EXPECT_GT(judge(main_jpg, Clip::W, Clip::H), 35.0);
  EXPECT_GT(judge(thumb_jpg, 160, 120), 25.0);
}

}  // namespace

// Multi-scene cells of an H.264 frame and a JPEG, saved into thumbnail slots as the set-up asks:
// the frame lands in its cell as ffmpeg decodes it; a later screen drawn from the slots decodes
// nothing; the decode message's time stamp counts the finished screens in its upper bits.
TEST(DspDecode, MultiSceneH264CellsAndSavedSlots) {
  const std::string es = tmp("one.264"), jpg = tmp("one.jpg"), raw = tmp("one.rgb");
  ASSERT_EQ(sh("ffmpeg -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 -c:v libx264 -preset fast "
               "-f h264 " + es), 0);
  ASSERT_EQ(sh("ffmpeg -y -i " + es + " -f rawvideo -pix_fmt rgb24 " + raw), 0);
  ASSERT_EQ(sh("ffmpeg -y -f lavfi -i smptebars=size=160x120 -frames:v 1 " + jpg), 0);
  static std::vector<uint8_t> frame, jpeg, want;
  frame = slurp(es);
  jpeg = slurp(jpg);
  want = slurp(raw);
  std::remove(es.c_str());
  std::remove(jpg.c_str());
  std::remove(raw.c_str());
  ASSERT_EQ(want.size(), 320u * 240 * 3);
  static sim::dsp::YuvPicture first, second;
  uint32_t decodes[2] = {}, finished[2] = {}, stamps[3] = {};
  ktest::run([&] {
    const uint32_t obj = start_decode();
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, obj), 0);
    iav_jpeg_decode_setup_rec js{};
    js.bits_obj = obj;
    ASSERT_EQ(dsp_jpeg_decode_setup_cmd(&js), 0);
    const iav_multi_scene_setup_rec su{1, 9, 320, 240, {}};
    ASSERT_EQ(dsp_multi_scene_setup_cmd(&su), 0);
    const uint32_t base = iavobj_get_bits_base(obj);
    std::memcpy(dram_ptr(base), frame.data(), frame.size());
    const uint32_t at = base + ((static_cast<uint32_t>(frame.size()) + 31) & ~31u);
    std::memcpy(dram_ptr(at), jpeg.data(), jpeg.size());
    dly_tsk(50);
    stamps[0] = static_cast<uint32_t>(iav_get_latest_pts());
    iav_multi_scene_decode_rec ms{};
    ms.total_scenes = 2;
    ms.scene_num = 2;
    ms.end = 1;
    ms.scene[0] = {0, 0, 320, 240, base, uint32_t(frame.size()), 1, 0, 2, 0};
    ms.scene[1] = {400, 0, 160, 120, at, uint32_t(jpeg.size()), 0, 0, 3, 0};
    ASSERT_EQ(dsp_multi_scene_decode_cmd(&ms), 0);
    dly_tsk(50);
    sim::dsp::Decoder& d = board().dsp.decoder();
    first = d.shown();
    decodes[0] = d.scene_decodes();
    finished[0] = d.finished_screens();
    stamps[1] = static_cast<uint32_t>(iav_get_latest_pts());
    // The same two pictures from their slots, swapped.
    ms.scene[0] = {400, 0, 160, 120, 0, 0, 3, 0, 2, 0};
    ms.scene[1] = {0, 0, 320, 240, 0, 0, 3, 0, 3, 0};
    ASSERT_EQ(dsp_multi_scene_decode_cmd(&ms), 0);
    dly_tsk(50);
    second = d.shown();
    decodes[1] = d.scene_decodes();
    finished[1] = d.finished_screens();
    stamps[2] = static_cast<uint32_t>(iav_get_latest_pts());
  });
  EXPECT_EQ(decodes[0], 2u);
  EXPECT_EQ(decodes[1], 2u) << "slots are drawn without decoding";
  EXPECT_EQ(finished[0], 1u);
  EXPECT_EQ(finished[1], 2u);
  EXPECT_EQ((stamps[1] >> 8) - (stamps[0] >> 8), 1u);
  EXPECT_EQ((stamps[2] >> 8) - (stamps[1] >> 8), 1u);
  ASSERT_EQ(first.width, 720u);
  // The frame's cell against ffmpeg's decoding (RGB conversions may differ by a step or two).
  double err = 0;
  for (unsigned y = 0; y < 240; ++y)
    for (unsigned x = 0; x < 320; ++x)
      for (int k = 0; k < 3; ++k)
        err += std::abs(int(first.rgb[(size_t(y) * 720 + x) * 3 + k]) - int(want[(size_t(y) * 320 + x) * 3 + k]));
  EXPECT_LT(err / (320.0 * 240 * 3), 4.0);
  // The slot of the H.264 frame (saved at its own 320x240) drawn back at 160x120 is the frame
  // halved; the frame's cell of the first screen halved by ffmpeg's judge would do as well, so the
  // slot is compared with the first screen's cell at the same sampling (within a few steps).
  ASSERT_EQ(second.width, 720u);
  double diff = 0;
  for (unsigned y = 0; y < 120; ++y)
    for (unsigned x = 0; x < 160; ++x)
      for (int k = 0; k < 3; ++k)
        diff += std::abs(int(second.rgb[(size_t(y) * 720 + 400 + x) * 3 + k]) -
                         int(first.rgb[(size_t(2 * y) * 720 + 2 * x) * 3 + k]));
  EXPECT_LT(diff / (160.0 * 120 * 3), 12.0);
}
