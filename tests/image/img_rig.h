// The image pipeline's test rig: a kernel-test board with the DSP booted into encode mode, a
// stand-in recorder that records the words the pipeline tells it, the pipeline registered with
// its tables, the first sensor read-out selected and the sensor running.
#pragma once
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "arch/dram.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "host.h"
#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "image/sensor_img.h"
#include "ktest.h"
#include "lcd.h"
#include "mqueue.h"
#include "mw/mw.h"
#include "mwboard.h"
#include "ov2710.h"
#include "peripheral.h"
#include "sim/capture.h"
#include "sim/scenario.h"
#include "sysmem.h"
#include "vdev.h"
#include "vin.h"

namespace img_rig {

using mwboard::count_of;

// ---- the rig ----

inline std::vector<uint32_t> words;  // what the recorder was told, in order
inline std::vector<uintptr_t> word_args;  // the first argument of each
inline std::vector<uint8_t> modes;   // 0xB6000851 read when each word came
inline std::vector<std::array<uint32_t, 2>> capture_params;  // the records of 0xBA00122C
// The divider words 0xBA00122E: {pipe, enable, rate}.
inline std::vector<std::array<uint32_t, 3>> divider_msgs;
// The still readiness check 0xBA00123F: refused this many times, each ask noted as {frames in
// the mode, frame number}; the still sequence's capture request 0xBA00122C has the DSP code one
// small picture.
inline int still_refusals = 0;
inline std::vector<std::array<uint32_t, 2>> ready_asks;
inline uint32_t still_object = 0;
inline uint32_t still_pictures = 1;  // the pictures of the DSP's run, one per shot
inline int32_t pipe_state = 0;  // what the movie pipe's state query (0xBA001203) answers

// Pictures of 320 x 240 with their thumbnails coded by the DSP into a buffer nobody reads, a
// picture every `skip` + 1 frames.
inline void dsp_still_picture(uint32_t pictures = 1, uint8_t skip = 0) {
  if (!still_object) still_object = iavobj_create(2u << 20, 0x2000);
  iav_jpeg_encode_setup_rec j{};
  j.chroma_format = 1;
  std::memset(j.quant_matrix, 8, sizeof j.quant_matrix);
  j.frame_rate = 30;
  j.bits_obj = still_object;
  dsp_jpeg_encode_setup(&j, 0);
  iav_still_capture_rec r{};
  r.output_select = 4;
  r.number_frames_to_capture = pictures;
  r.vsync_skip = skip;
  r.vidcap_w = r.encode_w = r.main_w = r.preview_w = 320;
  r.vidcap_h = r.encode_h = r.main_h = r.preview_h = 240;
  r.thumbnail_w = 160;
  r.thumbnail_h = 120;
  r.zoom_factor_x = r.zoom_factor_y = 0x10000;
  r.jpeg_obj = still_object;
  dsp_still_capture(&r, 0);
}

inline int32_t recorder_func(uint32_t cmd, uintptr_t a, uintptr_t b) {
  words.push_back(cmd);
  word_args.push_back(a);
  // The request goes to every pipe (pipe 0) with its record as the argument, as the pipe reads it.
  if (cmd == 0xBA00122C) {
    std::array<uint32_t, 2> rec{~0u, ~0u};
    if (a == 0 && b) std::memcpy(rec.data(), reinterpret_cast<const void*>(b), sizeof rec);
    capture_params.push_back(rec);
  }
  int32_t answer = cmd == 0xBA001203 ? pipe_state : 0;
  if (cmd == 0xBA00123F) {
    ready_asks.push_back({img_st.frame_counters[0], img_st.frame_counters[1]});
    if (still_refusals > 0) {
      --still_refusals;
      answer = -1;
    }
  }
  // The still sequence's request {1, 0} (the bad-pixel captures send others).
  if (cmd == 0xBA00122C && capture_params.back()[0] == 1) dsp_still_picture(still_pictures, 6);
  if (cmd == 0xBA00122E) {
    std::array<uint32_t, 3> rec{static_cast<uint32_t>(a), 0, 0};
    if (b) std::memcpy(rec.data() + 1, reinterpret_cast<const void*>(b), 2 * sizeof(uint32_t));
    divider_msgs.push_back(rec);
  }
  uint8_t m = 0xEE;
  AMP_sensor_img_cmd(0xB6000851, reinterpret_cast<uintptr_t>(&m), 0);
  modes.push_back(m);
  return answer;
}
// Framework settings (0xBA001005) come through the settings slot: recorded as that word.
inline int32_t recorder_set(uintptr_t a, uintptr_t b) { return recorder_func(0xBA001005, a, b); }
inline const MW_MODULE_DESC STAND_IN_RECORDER{
    [] { return 0; }, nullptr, nullptr, recorder_set, nullptr, recorder_func, nullptr};

// The DSP booted into encode mode, the stand-in recorder, the pipeline registered with its
// tables, the first sensor read-out selected and the sensor running; then `body`.
inline std::string run_image(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S,
                             std::function<void()> boot_config = nullptr) {
  return mwboard::run_board(
      [&] {
        peripheral_init();
        mwboard::panel_power_on();
        dspboot::init(0x1000000);
        iav_default_cmd_config(1);
        if (boot_config) boot_config();
        iav_default_cmd_config(0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        words.clear();
        word_args.clear();
        modes.clear();
        capture_params.clear();
        divider_msgs.clear();
        still_refusals = 0;
        ready_asks.clear();
        still_object = 0;
        still_pictures = 1;
        pipe_state = 0;
        ASSERT_EQ(AMP_recorder_cmd(0xBA001001, reinterpret_cast<uintptr_t>(&STAND_IN_RECORDER), 0),
                  0);
        ASSERT_EQ(sensor_img_register(), 0);
        // Selecting the 1080p source starts the sensor in its mode 0.
        ASSERT_EQ(AMP_sensor_img_cmd(0xB6000849, 1, 0), 0);
        // The tuning tables' black level (the sensor's pedestal) in the video input, as the
        // preview start brings it.
        ASSERT_EQ(img_set_black_level(img_st.black_level), 0);
        body();
      },
      limit);
}

inline int32_t cmd(uint32_t word, uintptr_t a = 0, uintptr_t b = 0) {
  return AMP_sensor_img_cmd(word, a, b);
}
template <class T>
uintptr_t ptr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Waits (virtual time) until the recorder has been told n words; false after `ms`.
inline bool wait_words(size_t n, uint32_t ms = 3000) {
  for (uint32_t t = 0; t < ms && words.size() < n; t += 10) dly_tsk(10);
  return words.size() >= n;
}

inline void no_statistics() {
  img_st.ctrl = aaa_ctrl{};
  img_st.stat_active = 0;
}

inline uint8_t mode_now() {
  uint8_t m = 0xEE;
  cmd(0xB6000851, ptr(&m));
  return m;
}

inline int32_t queued() {
  mqueue_stat st{};
  mqueue_ref(img_mgr().queue, &st);
  return st.count;
}

inline uint32_t pool_free() {
  T_RMPL r{};
  ref_mpl(img_mgr().pool, &r);
  return r.fmplsz;
}

// A field of a traced DSP command (0xDEADBEEF when it has none of that name).
inline uint32_t field(const sim::dsp::TraceEntry& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return 0xDEADBEEF;
}

// The traced commands of a code, in order.
inline std::vector<sim::dsp::TraceEntry> trace_of(uint32_t code) {
  std::vector<sim::dsp::TraceEntry> v;
  for (const auto& e : ktest::board().dsp.trace())
    if (e.code == code) v.push_back(e);
  return v;
}

// What the movie pipe's preview set-up does: an H.264 stream whose picture the DSP previews
// (given to run_image as its boot configuration).
inline void preview_stream() {
  const uint32_t video = iavobj_create(0x400000, 0x4000);
  ASSERT_NE(video, 0u);
  iav_encode_setup_rec enc = dspboot::encode_setup(1, 30, 2000000, video);
  ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
}

// The panel on, VOUT 0's clock running, the stream encoding at w x h: the DSP previews the scene
// on the panel. The video input captures the read-out the image layer describes, as the
// recorder's live view does: the window its statistics tiles are laid out on.
inline void start_preview(int w, int h) {
  ASSERT_EQ(lcd_config(0, LCD_MODE_360, 0), 0);
  void* area = nullptr;
  void* raw = nullptr;
  ASSERT_EQ(get_align_buf(&area, &raw, 48, 32, 0), 0);
  std::memset(area, 0, 48);
  ASSERT_EQ(iav_register_vout_area(dram_phys(area), 0), 0);
  ktest::board().dsp.start_vout_clock(dsp_addr_of(dram_phys(area)));
  iav_video_preproc_rec pre = dspboot::preproc(w, h);
  img_vin_info vin{};
  ASSERT_EQ(img_get_vin_info(&vin), 0);
  pre.sizes[0] = vin.width;
  pre.sizes[1] = vin.height;
  ASSERT_EQ(dsp_video_preprocessing_cmd(&pre), 0);
  iav_encode_start_rec st = dspboot::encode_start(1);
  ASSERT_EQ(dsp_h264_encode_cmd(&st), 0);
}

// ---- pictures judged by ffmpeg ----

// The panel's picture as a PNG once the settings just made have reached it (300 ms of virtual
// time: a few frames of the DSP and the panel).
inline bool settled_panel_png(const std::string& file) {
  const uint32_t until = ktest::now_ms() + 300;
  while (ktest::now_ms() < until) dly_tsk(10);
  return sim::capture_png(ktest::board(), sim::Screen::Panel, file);
}

// Crops of the panel picture: the centre 16 x 16 (the scene's dark square) and the middle of the
// scene's grey patch (x from 3/4 to 7/8 of the width, y from 2/5 to 3/5 of the height).
inline constexpr const char* CENTRE = "crop=16:16:(iw-16)/2:(ih-16)/2,";
inline constexpr const char* GREY_PATCH = "crop=iw/16:ih/10:iw*25/32:ih*9/20,";

// ffmpeg's signalstats averages Y, U, V of a PNG, of the crop `area` (empty: the whole picture).
inline std::array<double, 3> yuv_avg(const std::string& png, const char* area = "") {
  const hosttest::Cmd r = hosttest::run("ffmpeg -v error -i " + png + " -vf '" + area +
                                        "signalstats,metadata=print:file=-' -f null -");
  EXPECT_EQ(r.rc, 0) << r.out;
  const auto value = [&](const std::string& key) {
    const std::string name = "lavfi.signalstats." + key + "=";
    const size_t at = r.out.find(name);
    return at == std::string::npos ? -1.0 : std::stod(r.out.substr(at + name.size()));
  };
  return {value("YAVG"), value("UAVG"), value("VAVG")};
}

// ---- the closed 3A loop ----

// The board running AE: the 1080p read-out previewed on the panel, slow shutter allowed down to
// 15 frames per second, the 3A algorithms registered and started (AE and image adjustment), the
// pipeline in video.
inline void start_ae(int w = 1920, int h = 1080) {
  start_preview(w, h);
  // The bring-up's shutter descriptor lets the exposure ask for slower frame rates.
  ASSERT_NE(img_st.shutter_desc, 0u);
  const aaa_tile_cfg grid = img_st.aeawb_tile;
  ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &grid), 0);
  ae_param p{};
  ASSERT_EQ(img_get_ae_param(&p), 0);
  p.slow_shutter = 1;
  p.slow_rate = 15;
  ASSERT_EQ(img_set_ae_param(&p), 0);
  // AE and ADJ: white balance would follow the scene's coloured texture, which the exposure
  // tests do not judge.
  const aaa_ctrl c{1, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(img_set_aaa_ctrl(&c), 0);
  ASSERT_EQ(img_enable_aaa_stat(1), 0);
  ASSERT_EQ(img_register_aaa_algo(&aaa_algo_table), 0);
  ASSERT_EQ(aaa_algo_init(0), 0);
  ASSERT_EQ(cmd(0xB6000850, IMG_MODE_VIDEO, 0), 0);
}

inline void scene(const std::string& what) {
  const sim::Scenario::Handler* h = sim::Scenario::handler("scene");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ((*h)(ktest::board(), what), "");
}

// One panel picture per frame period (1/30 s of virtual time) into dir/fNNNN.png.
struct Frames {
  const hosttest::TempDir& dir;
  int n = 0;
  void take(int count) {
    for (int k = 0; k < count; ++k) {
      const uint32_t until = ktest::now_ms() + 33;
      while (ktest::now_ms() < until) dly_tsk(3);
      char name[32];
      std::snprintf(name, sizeof name, "f%04d.png", n++);
      ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir / name));
    }
  }
};

// Y, U and V averages of the crop `area` of every picture dir/fNNNN.png, in one ffmpeg run.
inline std::vector<std::array<double, 3>> sequence_avg(const hosttest::TempDir& dir,
                                                       const char* area) {
  const hosttest::Cmd r =
      hosttest::run("ffmpeg -v error -i " + (dir / "f%04d.png") + " -vf '" + area +
                    "signalstats,metadata=print:file=-' -f null -");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<std::array<double, 3>> v;
  const char* keys[3] = {"lavfi.signalstats.YAVG=", "lavfi.signalstats.UAVG=",
                         "lavfi.signalstats.VAVG="};
  for (size_t at = r.out.find(keys[0]); at != std::string::npos; at = r.out.find(keys[0], at + 1)) {
    std::array<double, 3> yuv{};
    for (int c = 0; c < 3; ++c) {
      const size_t k = r.out.find(keys[c], at);
      // Read in place: a copy of the rest of ffmpeg's output for each value was a seventh of a
      // loop's CPU under the sanitizers.
      yuv[c] = k == std::string::npos
                   ? -1
                   : std::strtod(r.out.c_str() + k + std::strlen(keys[c]), nullptr);
    }
    v.push_back(yuv);
  }
  return v;
}

}  // namespace img_rig
