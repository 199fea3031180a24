// The photo recorder on the full image: its start values and set/get commands by table, live view
// refused to a YUV source the DSP cannot take, shutter presses and a burst through the photo pipe
// written into the DCF folder and judged by exiftool, identify and djpeg, the screen-nail on the
// panel while a still is coded, captures into memory
// coded again from memory (checked in the DSP's trace: this DSP takes no raw picture), and one
// still under power cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "avboard.h"
#include "dspboard.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mw/mw_util.h"
#include "mw/rec_photo.h"
#include "mw/rec_prevproc.h"
#include "mwboard.h"
#include "mwrig.h"
#include "sim/capture.h"
#include "vireo/app_widgets.h"

namespace {

using mwboard::count_of;

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
int32_t photo_pipe() { return mw_impl_ids[MW_ROW_REC_PHOTO_PIPE]; }
int32_t pcmd(uint32_t cmd, uintptr_t arg = 0) {
  return AMP_recorder_cmd(cmd, static_cast<uintptr_t>(photo_pipe()), arg);
}
void pgo(uint32_t word) {
  AMP_recorder_cmd(word | MW_REC_OPT_WAIT, static_cast<uintptr_t>(photo_pipe()), 0);
}
photo_private_context& ph() { return *mw_photo_instance(0); }

// The sensor's image manager standing in: the input is 640 x 360, each mode is acknowledged on
// the photo pipe, and live view sets the DSP's preprocessing as the real one would.
int32_t sensor_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  if (cmd == 0xB6000812 && a1) {
    auto& vin = *reinterpret_cast<rec_img_vin_t*>(a1);
    vin.width = 640;
    vin.height = 360;
    return 0;
  }
  if (cmd != 0xB6000850) return 0;
  if (a1 == 1) {
    static iav_video_preproc_rec pre{};
    const uint16_t sizes[11] = {640, 360, 640, 360, 640, 360, 0, 0, 320, 180, 0};
    std::memcpy(pre.sizes, sizes, sizeof sizes);
    set_video_preproc(&pre);
  }
  static constexpr uint32_t ACK[5] = {0xBA001041, 0xBA001042, 0xBA001043, 0, 0xBA001045};
  if (a1 < 5 && ACK[a1]) AMP_recorder_cmd(ACK[a1], static_cast<uintptr_t>(photo_pipe()), 0);
  return 0;
}
constexpr MW_MODULE_DESC SENSOR_DESC{[] { return 0; }, nullptr,     nullptr, nullptr,
                                     nullptr,          sensor_func, nullptr};

// The board as a photo application finds it, the stills on EXIF files of the file stream at
// 1280 x 720.
void photo_board() {
  avboard::board_movie(nullptr);
  AMP_sensor_img_cmd(0xB6000001, ptr(&SENSOR_DESC), 0);
  AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 2);
  static const uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};
  for (uint32_t kind : {2u, 4u}) {
    const rec_file_format_arg f{kind, static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0,
                                JPG};
    EXPECT_EQ(pcmd(0xBA001215, ptr(&f)), 0);
    const rec_stream_arg st{kind, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), 0, 0};
    EXPECT_EQ(pcmd(0xBA001220, ptr(&st)), 0);
  }
  const rec_encoder_config_arg still{2, 1280, 720, 0, 0, 0};
  EXPECT_EQ(pcmd(0xBA00120A, ptr(&still)), 0);
}

// A shutter press in live view: still capture, the still sequence's capture request, then back
// in live view; the states the pipe posted meanwhile.
std::vector<uint32_t> press() {
  mwrig::record_events();
  pgo(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
  const uint32_t capture[2] = {1, 0};
  pcmd(MW_REC_STILL_CAPTURE, ptr(capture));
  for (int i = 0; i < 400 && ph().state != REC_ST_PREVIEW; ++i) dly_tsk(10);
  dly_tsk(300);  // the photo written
  std::vector<uint32_t> states;
  for (const uint32_t w : mwrig::events)
    if (w <= REC_ST_STILL_FLUSH) states.push_back(w);
  return states;
}

std::string text(const std::vector<uint32_t>& v) {
  std::string s;
  for (const uint32_t w : v) s += (s.empty() ? "" : " ") + std::to_string(w);
  return s;
}

std::string tool(const std::string& cmd) { return hosttest::run(cmd).out; }

}  // namespace

// Registered second with its pipe; the one instance refuses a second and, given back, is taken
// again with its records; every start value; the commands by table, each with what it left; the
// still buffer's size by the DSP memory free.
TEST(PhotoRecorder, StartValuesAndCommandsByTable) {
  mwrig::CardRig card(16 * mwrig::MiB);
  int32_t second = 0;
  std::vector<uint8_t> q95(128);
  int32_t iav_free = -2, iav_pool = -3;
  struct Case {
    const char* name;
    uint32_t cmd;
    std::function<uintptr_t()> arg;
    int32_t rc;
    const char* line;
    std::function<bool()> left;
  };
  static const uint32_t press[2] = {1, 0};
  static const rec_encoder_config_arg movie{1, 640, 480, 0, 0, 0}, still{2, 800, 600, 0, 0, 0};
  static const uint16_t PNG[5] = {u'P', u'N', u'G', 0, 0};
  static const rec_file_format_arg k3{3, 7, 0, PNG}, k4{4, 7, 0, PNG};
  static const rec_bs_size_arg bs0{0, 1, 2, 3, 4, 5, 0}, bs_big{3, 0x7FFFFFFF, 0, 0x1000, 0, 0, 0};
  static const rec_gblend_area_t area{1, 64, 64, 32, 10, 10, 0x1000, 0x2000, 0x3000};
  static const rec_gblend_arg_t blend1{1, 1, {&area, nullptr, nullptr}},
      blend4{4, 1, {&area, nullptr, nullptr}};
  const Case cases[] = {
      {"chroma format", 0xBA001235, [] { return uintptr_t{1}; }, 0, nullptr,
       [] { return ph().main_jpeg->chroma_format == 1; }},
      {"JPEG frame rate", 0xBA001236, [] { return uintptr_t{15}; }, 0, nullptr,
       [] { return ph().main_jpeg->frame_rate == 15; }},
      {"encode type", 0xBA001202, [] { return uintptr_t{0xA0}; }, 0, nullptr,
       [] { return ph().encode_type == 0xA0; }},
      {"still in idle", MW_REC_STILL_CAPTURE, [] { return ptr(press); }, 0, nullptr,
       [] { return ph().encoding == 0 && ph().still.count == 0; }},
      {"zoom in idle", 0xBA00122F, [] { return uintptr_t{0}; }, 0, nullptr, [] { return true; }},
      {"movie size", 0xBA00120A, [] { return ptr(&movie); }, 0, nullptr,
       [] { return ph().still_cfg->main_w == 0; }},
      {"still size", 0xBA00120A, [] { return ptr(&still); }, 0, nullptr,
       [] { return ph().still_cfg->main_w == 800 && ph().still_cfg->main_h == 600; }},
      {"file kind 3", 0xBA001215, [] { return ptr(&k3); }, 0, nullptr,
       [] { return ph().kind2.format == 0 && ph().kind2.ext[0] == u'J'; }},
      {"file kind 4", 0xBA001215, [] { return ptr(&k4); }, 0, nullptr,
       [] { return ph().kind4.format == 7 && ph().kind4.ext[0] == u'P'; }},
      {"buffer type 0", 0xBA001261, [] { return ptr(&bs0); }, 0, nullptr,
       [] { return ph().bs[0] == 0 && ph().bs[1] == 0; }},
      {"buffer over the DSP pool", 0xBA001261, [] { return ptr(&bs_big); }, -1,
       "SET_STILL_ENCODE_SIZE over IAV buffer", [] { return ph().bs[0] == 0; }},
      {"blending off", 0xBA001259, [] { return ptr(&blend4); }, -1,
       "WARNING: Do G-blending failed! G-blending is not turned on.", [] { return true; }},
      {"blending on", 0xBA001258, [] { return uintptr_t{1}; }, 0, nullptr,
       [] { return ph().blend_on == 1; }},
      {"blending target 1", 0xBA001259, [] { return ptr(&blend1); }, -1,
       "ERR: blending mode 1 in photo_pipeline is not allowed!",
       [] { return ph().blend[0].enable == 0 && ph().blend_pending[0] == 0; }},
      {"blending target 4", 0xBA001259, [] { return ptr(&blend4); }, 0, nullptr,
       [] { return ph().blend[0].enable == 1 && ph().blend_pending[0] == 4; }},
      {"raw ready", 0xBA001255, [] { return uintptr_t{0}; }, -1, nullptr, [] { return true; }},
      {"option 0x3E", 0xBA00123E, [] { return uintptr_t{9}; }, 0, nullptr, [] { return true; }},
      {"still ready in idle", 0xBA00123F, [] { return uintptr_t{0}; }, -1, nullptr,
       [] { return true; }},
  };
  std::vector<std::string> failed;
  ASSERT_TRUE(card.rig->on_task([&] {
    mw_scale_jpeg_qtables(q95.data(), 95);
    iav_free = pcmd(0xBA001260);
    iav_pool = mw_mpl_chk(MW_IAV_POOL);
    ASSERT_GE(mw_impl_ids[MW_ROW_REC_PHOTO], 0);
    ASSERT_GE(photo_pipe(), 1);
    second = mw_photo_recorder_desc.create(9);
    const photo_private_context& c = ph();
    EXPECT_EQ(c.in_use, 1);
    EXPECT_EQ(c.state, REC_ST_IDLE);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(c.kind2.ext)), u"JPG");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(c.kind4.ext)), u"JPG");
    EXPECT_EQ(c.encode_type, 1);
    EXPECT_EQ(c.option_4b, 1);
    EXPECT_EQ(c.vout_opt[0] + c.vout_opt[1], 2);
    EXPECT_EQ(c.quality_cb, &rec_jpeg_auto_quality);
    EXPECT_EQ(c.mux->entries, 2);
    EXPECT_EQ(std::memcmp(c.main_jpeg->quant_matrix, q95.data(), 128), 0) << "quality 95";
    // The instance given back and taken again keeps its records: the pipe works on as before.
    iav_jpeg_encode_setup_rec* const main_jpeg = c.main_jpeg;
    EXPECT_EQ(mw_photo_recorder_desc.del(0), 0);
    EXPECT_EQ(mw_photo_recorder_desc.create(photo_pipe()), 0);
    EXPECT_EQ(c.main_jpeg, main_jpeg);
    EXPECT_EQ(c.pipe, photo_pipe());
    for (const Case& k : cases) {
      const size_t before = card.rig->board().log_tap().size();
      const int32_t rc = pcmd(k.cmd, k.arg());
      const std::string tap = card.rig->board().log_tap().substr(before);
      if (rc != k.rc || (k.line && count_of(tap, k.line) != 1) || !k.left())
        failed.push_back(std::string(k.name) + ": " + std::to_string(rc) + " " + tap);
    }
  }));
  EXPECT_EQ(iav_free, iav_pool) << "no still buffer: the DSP pool's free size";
  EXPECT_EQ(second, -1);
  EXPECT_EQ(count_of(card.rig->board().log_tap(), "QOVA photo_recorder has too many instances"), 1u);
  EXPECT_TRUE(failed.empty()) << failed.front();
  struct Size {
    uint32_t free_dsp, buffer;
  };
  for (const Size s : {Size{40u << 20, 0x1FFE000}, Size{0x2000000, 0x2000000},
                       Size{0x1234567, 0x1234000}, Size{0x1FFF, 0}})
    EXPECT_EQ(ph_still_buffer_size(s.free_dsp), s.buffer) << s.free_dsp;
}

// A YUV source while the DSP is not in its YUV-only mode (here in encode mode after a live view
// of the sensor): live view is entered without the still buffer, its line printed; the pipe goes
// back to idle.
TEST(PhotoRecorder, AYuvSourceOutsideTheYuvModeGetsNoStillBuffer) {
  mwrig::CardRig card(16 * mwrig::MiB);
  uint8_t state = 0xFF, after = 0xFF;
  uint32_t obj = 1, op = 3;
  ASSERT_TRUE(card.rig->on_task([&] {
    // The DSP booted by a live view of the sensor first.
    photo_board();
    pgo(MW_REC_TO_PREVIEW);
    pgo(MW_REC_TO_IDLE);
    op = iav_get_dsp_op_mode();
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 1);
    mwrig::record_events();
    pgo(MW_REC_TO_PREVIEW);
    state = ph().state;
    obj = ph().main_jpeg->bits_obj;
    pgo(MW_REC_TO_IDLE);
    after = ph().state;
  }));
  ASSERT_NE(op, 3u);
  EXPECT_EQ(state, REC_ST_PREVIEW);
  EXPECT_EQ(obj, 0u);
  EXPECT_EQ(after, REC_ST_IDLE);
  EXPECT_EQ(count_of(card.rig->board().log_tap(), "No process YUV source in photo pipe "), 1u);
  EXPECT_EQ(mwrig::count_event(REC_ST_PREVIEW), 1u);
  EXPECT_EQ(mwrig::count_event(REC_ST_IDLE), 1u);
}

// Shutter presses in live view: a photo of chroma format 0 and one of chroma format 1 (4:2:0 and
// 4:2:2 by this DSP), each an EXIF JPEG of the main size with a 160 x 120 thumbnail at quality
// 95; then a burst of three stills (still chroma format 1), a file per still, each decoding. Every press posts live
// view's way through the still stages and back.
TEST(PhotoRecorder, ShutterPressesAndABurstAreExifJpegsInTheFolder) {
  mwrig::CardRig card(64 * mwrig::MiB);
  std::vector<std::vector<uint32_t>> posted;
  uint32_t dsp_free = 0, dsp_free_after = 1;
  ASSERT_TRUE(card.rig->on_task([&] {
    photo_board();
    dsp_free = static_cast<uint32_t>(AMP_system_cmd(0xB0000013, 0xFFFF, 0));
    mwrig::record_events();
    pgo(MW_REC_TO_PREVIEW);
    const bool live = mwrig::count_event(REC_ST_PREVIEW) == 1;
    // In live view the capture buffers are sized from the still buffer's own size.
    EXPECT_EQ(static_cast<uint32_t>(pcmd(0xBA001260)), ph().bs[0]);
    for (const uint32_t chroma : {0u, 1u}) {
      pcmd(0xBA001235, chroma);
      posted.push_back(press());
    }
    pcmd(0xBA001210, 3);
    posted.push_back(press());
    pgo(MW_REC_TO_IDLE);
    dsp_free_after = static_cast<uint32_t>(AMP_system_cmd(0xB0000013, 0xFFFF, 0));
    EXPECT_TRUE(live);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  const std::string tail = tap.substr(tap.size() > 4000 ? tap.size() - 4000 : 0);
  const std::vector<uint32_t> stages{REC_ST_STILL_CAPTURE, REC_ST_RAW_READY,   REC_ST_YUV_READY,
                                     REC_ST_JPEG_ENCODE,   REC_ST_STILL_FLUSH, REC_ST_PREVIEW};
  ASSERT_EQ(posted.size(), 3u);
  for (const auto& p : posted) EXPECT_EQ(text(p), text(stages)) << tail;
  EXPECT_EQ(dsp_free_after, dsp_free) << "the still buffer given back with live view";
  std::vector<std::string> jpgs = moviejudge::listing(card.img, "DCIM/100MEDIA");
  std::sort(jpgs.begin(), jpgs.end());
  ASSERT_EQ(jpgs.size(), 5u) << "a file per still, three of the burst: " << tail;
  const char* const sampling[2] = {"YCbCr4:2:0 (2 2)", "YCbCr4:2:2 (2 1)"};
  for (size_t i = 0; i < jpgs.size(); ++i) {
    SCOPED_TRACE(jpgs[i]);
    const std::string f = moviejudge::copy_out(card, "DCIM/100MEDIA", jpgs[i]);
    EXPECT_EQ(tool("exiftool -s -s -s -FileType -ImageSize -ExifVersion " + f),
              "JPEG\n1280x720\n0221\n");
    EXPECT_EQ(tool("exiftool -b -ThumbnailImage " + f + " > " + f + ".thm && identify -format "
                   "'%wx%h' " + f + ".thm"),
              "160x120");
    const int quality = std::atoi(tool("identify -format %Q " + f).c_str());
    EXPECT_NEAR(quality, 95, 1);
    const hosttest::Cmd d = hosttest::run("djpeg -ppm " + f + " > " + f + ".ppm");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(tool("exiftool -s -s -s -YCbCrSubSampling " + f),
              std::string(sampling[i >= 1 ? 1 : 0]) + "\n");
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Captures into memory, more of them than the still record has raw addresses: each raw notice
// of a quick-view still takes the next frame the still buffer holds, the seventeenth and later
// keep the sixteen (nothing written past them), and the raw stage codes the last one from memory,
// as the DSP's trace shows (this DSP takes no raw picture in: the command is noted, not run).
TEST(PhotoRecorder, CapturesIntoMemoryKeepSixteenRawAddresses) {
  mwrig::CardRig card(64 * mwrig::MiB);
  constexpr uint32_t PRESSES = 18;
  std::vector<uint32_t> frames;
  uint32_t count = 0, last = 0, after = 1;
  ASSERT_TRUE(card.rig->on_task([&] {
    photo_board();
    pgo(MW_REC_TO_PREVIEW);
    pgo(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    photo_private_context& c = ph();
    // The frames the captures left in the still buffer (coding from memory flushes it: each
    // round finds them there again).
    const uint32_t obj = c.main_jpeg->bits_obj;
    for (uint32_t k = 0, at = iavobj_get_bits_base(obj); k < PRESSES + 1; ++k, at += 4096)
      frames.push_back(at);
    for (uint32_t k = 0; k < PRESSES; ++k) {
      iavobj_flush(obj);
      iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, obj);
      for (uint32_t f = 0; f <= k; ++f) {
        const bits_info_t d{0x1000u + 5, 0, frames[f], bits_size_flags(4096, 5)};
        iavobj_add_desc(obj, &d);
      }
      c.state = REC_ST_STILL_CAPTURE;
      c.quickview = 3;
      c.encode_type = 0xA0;
      c.burst_left = 1;
      c.cnt_raw = 0;
      rec_stmgr_snd_msg(0x50000002, 0, static_cast<uint32_t>(photo_pipe()));
      for (int i = 0; i < 200 && c.state != REC_ST_YUV_READY; ++i) dly_tsk(5);
    }
    count = c.still.raw_count;
    last = c.still.raw[PH_RAW_ADDRESSES - 1];
    after = c.still.raw_pitch;
    c.state = REC_ST_STILL_CAPTURE;
    c.encode_type = 1;
    pgo(MW_REC_TO_PREVIEW);
    pgo(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(count, PH_RAW_ADDRESSES);
  EXPECT_EQ(last, frames[PH_RAW_ADDRESSES - 1]);
  EXPECT_EQ(after, 1280u) << "the raw pitch after the sixteen addresses is the still's";
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(count_of(tap, "[PH] the still record holds 16 raw addresses"), PRESSES - 16);
  // Each raw stage coded its last raw address from memory as a raw picture.
  std::vector<uint32_t> coded;
  for (const auto& e : card.rig->board().dsp.trace()) {
    if ((e.code & 0xFFFF) != 0x4002) continue;
    uint32_t addr = 0, format = 9;
    for (const auto& f : e.fields) {
      if (f.name == "input_address") addr = f.value;
      if (f.name == "input_format") format = f.value;
    }
    if (format == 0) coded.push_back(addr);
  }
  ASSERT_EQ(coded.size(), PRESSES);
  EXPECT_EQ(coded.front(), frames[0] & 0x0FFFFFFF);
  EXPECT_EQ(coded.back(), frames[PH_RAW_ADDRESSES - 1] & 0x0FFFFFFF);
}

// One still under power cuts after its card writes (the folder, the file and its clusters, the
// directory entry): after every cut fsck.fat finds nothing beyond what an unfinished write
// leaves, and a photo the pipe finished before the cut is a whole EXIF JPEG.
TEST(PhotoRecorder, OneStillUnderPowerCuts) {
  mwrig::CardRig card(64 * mwrig::MiB);
  mwrig::CardSweep sweep(card, 1, 0);
  // The live view's start-up and the folder take a few hundred card writes: every fortieth is cut.
  const powercut::Medium medium = mwrig::thinned(sweep.medium, 40, 7);
  bool finished = false;
  int wrong = 0, whole = 0;
  const powercut::Run run{
      [&] { card.reboot(); },
      [&] {
        finished = false;
        card.rig->on_task([&] {
          photo_board();
          pgo(MW_REC_TO_PREVIEW);
          const std::vector<uint32_t> states = press();
          pgo(MW_REC_TO_IDLE);
          mw_sync_all_drives();
          finished = !states.empty() && states.back() == REC_ST_PREVIEW && !sweep.lost;
        });
      },
      [&](int64_t cut) {
        card.rig.reset();
        const std::string f = mwrig::fsck(card.img);
        bool bad = !mwrig::beyond_unfinished_write(f).empty();
        const std::vector<std::string> jpgs = moviejudge::listing(card.img, "DCIM/100MEDIA");
        if (finished) {
          ++whole;
          bad |= jpgs.size() != 1;
          if (jpgs.size() == 1) {
            const std::string p = card.dir.file("p.jpg");
            hosttest::write_file(p, mwrig::mcopy(card.img, "DCIM/100MEDIA/" + jpgs[0]));
            bad |= tool("exiftool -s -s -s -FileType -ImageSize " + p) != "JPEG\n1280x720\n";
            bad |= hosttest::run("djpeg -ppm " + p + " > /dev/null").rc != 0;
          }
        }
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << (finished ? " (finished)" : "") << ": " << f;
        }
      }};
  mwrig::expect_sweep(medium, run, 40, wrong, 3);
  EXPECT_GT(whole, 0);
}


// A still taken while the panel shows live view: as the still is coded the panel shows its
// screen-nail, the picture the JPEG holds (ffmpeg's decode of the written file, scaled to the
// panel, by PSNR), and live view again once the pipe is back in it. The file page then tells the
// new photo's date and size.
TEST(PhotoRecorder, TheStillsScreenNailShowsOnThePanel) {
  mwrig::CardRig card(64 * mwrig::MiB);
  auto& board = card.rig->board();
  const std::string during = card.dir.file("during.png"), after = card.dir.file("after.png");
  int seen = -1;
  struct {
    int32_t cur = -9, info = -9, size_rc = -9;
    uint32_t size = 0;
    char date[24] = {};
  } page;
  ASSERT_TRUE(card.rig->on_task([&] {
    photo_board();
    dspboard::panel_on();
    pgo(MW_REC_TO_PREVIEW);
    pgo(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    const uint32_t capture[2] = {1, 0};
    pcmd(MW_REC_STILL_CAPTURE, ptr(capture));
    // The panel the moment the picture is being coded.
    for (int i = 0; i < 400 && seen < 0; ++i) {
      if (ph().state == REC_ST_JPEG_ENCODE) {
        seen = i;
        sim::write_png(sim::capture(board, sim::Screen::Panel), during);
      }
      dly_tsk(2);
    }
    for (int i = 0; i < 400 && ph().state != REC_ST_PREVIEW; ++i) dly_tsk(10);
    dly_tsk(300);  // the photo written, live view going on
    sim::write_png(sim::capture(board, sim::Screen::Panel), after);
    pgo(MW_REC_TO_IDLE);
    // The file page's facts of the new photo, through the hooks the page reads them with.
    char16_t path[128] = {};
    uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
    page.cur = gui_file_hooks.cur_file(DMF_VR_IMAGE, path, sizeof path);
    page.info = gui_file_hooks.media_info(path, info);
    app_gui_file_date_text(info, page.date);
    page.size_rc = gui_file_hooks.file_size(DMF_VR_IMAGE, path, &page.size);
  }));
  card.rig->unmount();
  ASSERT_GE(seen, 0) << "the still was coded";
  const std::vector<std::string> jpgs = moviejudge::listing(card.img, "DCIM/100MEDIA");
  ASSERT_EQ(jpgs.size(), 1u);
  const std::string f = moviejudge::copy_out(card, "DCIM/100MEDIA", jpgs[0]);
  const std::string ref = card.dir.file("ref.png");
  hosttest::run("ffmpeg -v error -y -i '" + f + "' -vf scale=320:240 -pix_fmt rgb24 '" + ref + "'");
  const auto psnr = [](const std::string& a, const std::string& b) {
    const hosttest::Cmd c = hosttest::run("compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1");
    return c.out.find("inf") != std::string::npos ? 100.0 : std::atof(c.out.c_str());
  };
  const double shown = psnr(during, ref), later = psnr(after, ref);
  EXPECT_GT(shown, 23) << "the still's screen-nail on the panel";
  EXPECT_LT(later, shown - 5) << "live view again";
  // The file page: the photo's date as exiftool reads it (MM.DD hh:mm) and its size in bytes.
  EXPECT_GE(page.cur, 0);
  EXPECT_EQ(page.info, 0);
  const std::string when = tool("exiftool -s -s -s -DateTimeOriginal " + f);
  ASSERT_GE(when.size(), 16u) << when;
  EXPECT_EQ(std::string(page.date), when.substr(5, 2) + "." + when.substr(8, 8));
  EXPECT_EQ(page.size_rc, 0);
  EXPECT_EQ(page.size, hosttest::read_file(f).size());
}
