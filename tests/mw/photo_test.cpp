// The photo player on the full image: JPEGs made with ffmpeg and exiftool put on the card with
// mtools, opened through AMP_config's photo mode and AMP_player_cmd, shown on the panel and
// judged against ffmpeg's own decode and scale of the same file; zoom, pan, rotation, cross-fades,
// plug-ins, the still capture's hand-over, and inputs the pipe must refuse without hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dspboard.h"
#include "host.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mwboard.h"
#include "mwrig.h"
#include "plyr_photo_priv.h"
#include "plyr_thumb_priv.h"
#include "romchip.h"
#include "avboard.h"
#include "moviejudge.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "../drivers/edid_gen.h"
#include "dsp/iavobj.h"
#include "sim/capture.h"
#include "sim/dsp_dec.h"
#include "vireo/amp.h"

namespace {

using dspboard::load_microcode;
using dspboard::panel_on;
using mwboard::count_of;

constexpr int ROW_PHOTO = 39;
int32_t photo_player() { return mw_impl_ids[ROW_PHOTO]; }
int32_t pcmd(uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(photo_player()), arg);
}
plyr_photo::instance_t& ph() { return plyr_photo::inst(); }

void must(const std::string& c) {
  const hosttest::Cmd r = hosttest::run(c);
  ASSERT_EQ(r.rc, 0) << c << "\n" << r.out;
}

// PSNR in dB of two PNGs of one size, ffmpeg's verdict; 1000 for identical pictures. With a
// blur both are softened first, so that a picture of sharp detail scaled by picking pixels
// compares with one scaled by filtering.
double psnr(const std::string& a, const std::string& b, double blur = 0) {
  const std::string graph = blur > 0 ? "[0]gblur=sigma=" + std::to_string(blur) + "[a];[1]gblur=sigma=" +
                                           std::to_string(blur) + "[b];[a][b]psnr"
                                     : "psnr";
  const hosttest::Cmd r = hosttest::run("ffmpeg -hide_banner -i '" + a + "' -i '" + b +
                                        "' -lavfi '" + graph + "' -f null - 2>&1");
  const size_t at = r.out.find("average:");
  if (at == std::string::npos) return -1;
  const std::string v = r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 1000 : std::stod(v);
}

// A card with the photos: a 640x480 picture with a red 160x120 thumbnail embedded, a 4000x3000
// one, a portrait tagged as turned, a truncated copy and one that claims a width of 0. Pictures
// are blurred so that the DSP's nearest-pixel scaling and ffmpeg's filter agree closely.
struct PhotoCard {
  RomChip rom;  // the power-off picture on drive Z
  mwrig::CardRig card{64 * mwrig::MiB};
  std::string dir;
  PhotoCard() : dir(card.dir.path) {
    const std::string src = "ffmpeg -v error -y -f lavfi -i ";
    must(src + "testsrc2=size=640x480 -vf gblur=sigma=3 -frames:v 1 -q:v 2 " + dir + "/a.jpg");
    must(src + "color=c=red:size=160x120 -frames:v 1 -q:v 2 " + dir + "/t.jpg");
    must("exiftool -q -overwrite_original '-ThumbnailImage<=" + dir + "/t.jpg' " + dir + "/a.jpg");
    must(src + "testsrc2=size=4000x3000 -vf gblur=sigma=8 -frames:v 1 -q:v 4 " + dir + "/big.jpg");
    must(src + "testsrc2=size=480x640 -vf gblur=sigma=3 -frames:v 1 -q:v 2 " + dir + "/p.jpg");
    must("exiftool -q -overwrite_original -Orientation#=6 " + dir + "/p.jpg");
    const std::vector<uint8_t> a = hosttest::read_file(dir + "/a.jpg");
    hosttest::write_file(dir + "/cut.jpg",
                         std::vector<uint8_t>(a.begin(), a.begin() + static_cast<long>(a.size() / 3)));
    // The SOF0 of the main picture with its width set to 0.
    std::vector<uint8_t> z = a;
    for (size_t i = z.size() - 1; i > 4; --i)
      if (z[i - 1] == 0xFF && z[i] == 0xC0) {
        z[i + 6] = z[i + 7] = 0;
        break;
      }
    hosttest::write_file(dir + "/zero.jpg", z);
    // The photo again with a 320x240 screennail of its own picture in an APP2 segment.
    must(src + "testsrc2=size=320x240 -vf gblur=sigma=2,hflip -frames:v 1 -q:v 3 " + dir + "/sn.jpg");
    const std::vector<uint8_t> sn = hosttest::read_file(dir + "/sn.jpg");
    std::vector<uint8_t> sc = {0xFF, 0xD8, 0xFF, 0xE2, static_cast<uint8_t>((sn.size() + 2) >> 8),
                               static_cast<uint8_t>(sn.size() + 2)};
    sc.insert(sc.end(), sn.begin(), sn.end());
    sc.insert(sc.end(), a.begin() + 2, a.end());
    hosttest::write_file(dir + "/s.jpg", sc);
    card.rig.reset();
    must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(card.img) + " ::DCIM");
    for (const char* f : {"a", "big", "p", "cut", "zero", "s"})
      must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + dir + "/" + f +
           ".jpg ::DCIM/" + f + ".JPG");
    card.reboot();
  }
};

// The photo mode configured as the image application does, waited for.
void photo_mode() {
  load_microcode();
  panel_on();
  AMP_config(STM_PLAY, STM_PHOTO_PLYR);
  for (int n = 0; n < 500 && pcmd(PLYR_GET_STM) != 7; ++n) dly_tsk(10);
}

// Opens a photo the way the application's open does: the name and the four-word record in
// blocks of the player's message pool; the command waits until it was carried out.
int32_t open_photo(const char16_t* name, uint32_t word1 = 0) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 16, 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name, std::char_traits<char16_t>::length(name) * 2);
  const uint32_t rec[4] = {name_blk, word1, 0, 0};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return pcmd(0xC001042E, rec_blk);
}

// A two-word message record in a pool block (pan, fade).
uint32_t pair_block(int32_t a, int32_t b) {
  const auto blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 8, 0));
  const int32_t w[2] = {a, b};
  std::memcpy(dram_ptr(blk), w, sizeof w);
  return blk;
}

std::vector<uint32_t> photo_events() {
  std::vector<uint32_t> v;
  for (uint32_t e : mwrig::events)
    if (e >> 16 == 0x4004) v.push_back(e);
  return v;
}

// ffmpeg's picture of what the panel should show: the JPEG (turned with `vf`) scaled into the
// display window the pipe computed, black around it, at the capture's size.
std::string reference(const std::string& jpg, const std::string& vf, unsigned vw, unsigned vh,
                      const iav_rescale_postproc_rec& rs, unsigned pw, unsigned ph,
                      const std::string& out) {
  must("ffmpeg -v error -y -noautorotate -i '" + jpg + "' -vf '" + (vf.empty() ? "" : vf + ",") + "scale=" +
       std::to_string(rs.display_win_width) + ":" + std::to_string(rs.display_win_height) +
       ",pad=" + std::to_string(vw) + ":" + std::to_string(vh) + ":" +
       std::to_string(rs.display_win_offset_x) + ":" + std::to_string(rs.display_win_offset_y) +
       ":black,scale=" + std::to_string(pw) + ":" + std::to_string(ph) + "' -frames:v 1 '" + out +
       "'");
  return out;
}

}  // namespace

// Photos shown on the panel as ffmpeg decodes and scales them: the main picture, the embedded
// thumbnail chosen by the open, a 4000x3000 photo, the power-off picture of the ROM file system
// with its own aspect, and a rotation in four quarter turns that comes back to the first picture.
TEST(PhotoPipe, PhotosOnThePanelAsFfmpegShowsThem) {
  PhotoCard c;
  ASSERT_TRUE(c.card.rig->ready());
  auto& board = c.card.rig->board();
  struct Shot {
    const char* name;
    const char16_t* file;
    uint32_t word1;
    std::string host, vf;
    uint32_t state = 0, w = 0, h = 0;
    iav_rescale_postproc_rec rs{};
    std::string png;
  };
  std::vector<Shot> shots = {
      {"Main", u"D:\\DCIM\\a.JPG", 0, c.dir + "/a.jpg", ""},
      {"Thumbnail", u"D:\\DCIM\\a.JPG", plyr_photo::CHOICE_THUMB, c.dir + "/t.jpg", ""},
      {"Screennail", u"D:\\DCIM\\s.JPG", plyr_photo::CHOICE_SCREEN, c.dir + "/sn.jpg", ""},
      {"Large", u"D:\\DCIM\\big.JPG", 0, c.dir + "/big.jpg", ""},
      {"PortraitTurned", u"D:\\DCIM\\p.JPG", 0x1000, c.dir + "/p.jpg", "transpose=1"},
      {"RomPicture", u"Z:\\powerOff_Halvorn.jpg", 0, CARDV_ROMFS_SRC "/powerOff_Halvorn.jpg", ""},
  };
  std::vector<std::string> turns;
  std::vector<uint32_t> events;
  d1_vout_t vo{}, tv_vo{};
  unsigned pw = 0, ph_ = 0, tv_w = 0, tv_h = 0;
  iav_rescale_postproc_rec tv_rs{};
  const std::string tv_png = c.dir + "/tv.png";
  size_t redraws = 0;
  d1_vout_t hd_vo{};
  iav_rescale_postproc_rec hd_rs{};
  unsigned hd_w = 0, hd_h = 0;
  int32_t hdmi_rc = -9;
  const std::string hd_png = c.dir + "/hdmi.png";
  ASSERT_TRUE(c.card.rig->on_task([&] {
    photo_mode();
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&vo));
    mwrig::record_events();
    for (Shot& s : shots) {
      open_photo(s.file, s.word1);
      s.state = static_cast<uint32_t>(pcmd(0xC0000209));
      s.w = ph().width;
      s.h = ph().height;
      s.rs = ph().rs;
      s.png = c.dir + "/" + s.name + ".png";
      const sim::Picture pic = sim::capture(board, sim::Screen::Panel);
      pw = pic.width;
      ph_ = pic.height;
      sim::write_png(pic, s.png);
    }
    events = photo_events();
    // The TV made the output: the shown photo is drawn again for it.
    const d1_vout_key_t tv{D1_DEV_TV, 5, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&tv));
    AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
    pcmd(0xC0000200);
    for (int n = 0; n < 300 && ph().vout_changes; ++n) dly_tsk(10);
    dly_tsk(300);
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&tv_vo));
    tv_rs = ph().rs;
    {
      const sim::Picture pic = sim::capture(board, sim::Screen::Tv);
      tv_w = pic.width;
      tv_h = pic.height;
      sim::write_png(pic, tv_png);
    }
    redraws = count_of(board.log_tap(), "PBMGR photo vout changed");
    // An HDMI monitor (720p) on the output: a 4:3 photo pillarboxed on the 16:9 screen.
    board.monitor.plug(edidgen::tv1080());
    int32_t hstate = 0;
    AMP_display_cmd(D1_HDMI_CHECK, reinterpret_cast<uintptr_t>(&hstate), 0);
    const d1_vout_key_t hd{D1_DEV_HDMI, 1, 0, 0};
    hdmi_rc = AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&hd));
    AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
    for (int n = 0; n < 300 && ph().vout_changes; ++n) dly_tsk(10);
    dly_tsk(300);
    open_photo(u"D:\\DCIM\\a.JPG");
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&hd_vo));
    hd_rs = ph().rs;
    {
      const sim::Picture pic = sim::capture(board, sim::Screen::Hdmi);
      hd_w = pic.width;
      hd_h = pic.height;
      sim::write_png(pic, hd_png);
    }
    const d1_vout_key_t lcd{D1_DEV_LCD, LCD_MODE_320, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&lcd));
    AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
    for (int n = 0; n < 300 && ph().vout_changes; ++n) dly_tsk(10);
    dly_tsk(300);
    // A quarter turn at a time: codes 1, 3, 2 and back to 0.
    open_photo(u"D:\\DCIM\\a.JPG");
    for (uint32_t code : {0u, 1u, 3u, 2u, 0u}) {
      if (code || !turns.empty()) pcmd(0xC0010432, code << 12);
      const std::string f = c.dir + "/turn" + std::to_string(turns.size()) + ".png";
      sim::capture_png(board, sim::Screen::Panel, f);
      turns.push_back(f);
    }
    pcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  EXPECT_EQ(events, std::vector<uint32_t>(shots.size(), PLYR_EV_PHOTO_SHOWN)) << board.log_tap();
  for (Shot& s : shots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.state, plyr_photo::PH_SHOWN);
    const std::string ref =
        reference(s.host, s.vf, vo.width, vo.height, s.rs, pw, ph_, c.dir + "/ref_" + s.name + ".png");
    EXPECT_GT(psnr(s.png, ref), 28.0);
  }
  // The last photo (the ROM's) drawn again on the TV, as ffmpeg scales it there.
  EXPECT_EQ(redraws, 1u);
  EXPECT_GT(psnr(tv_png, reference(shots[5].host, "", tv_vo.width, tv_vo.height, tv_rs, tv_w, tv_h,
                                   c.dir + "/ref_tv.png")),
            28.0);
  EXPECT_EQ(hdmi_rc, 0);
  EXPECT_EQ(hd_vo.device, D1_DEV_HDMI);
  EXPECT_LT(hd_rs.display_win_width, hd_vo.width) << "pillarboxed";
  EXPECT_GT(hd_rs.display_win_offset_x, 0);
  EXPECT_GT(psnr(hd_png, reference(c.dir + "/a.jpg", "", hd_vo.width, hd_vo.height, hd_rs, hd_w, hd_h,
                                   c.dir + "/ref_hdmi.png")),
            28.0);
  EXPECT_EQ(shots[0].w, 640u);
  EXPECT_EQ(shots[1].w, 160u) << "the embedded thumbnail's size";
  EXPECT_EQ(shots[2].w, 320u) << "the screennail's size";
  EXPECT_EQ(shots[3].w, 4000u);
  // The ROM's picture fills the window whatever its own shape.
  EXPECT_EQ(shots[5].rs.display_win_width, vo.width & ~15u);
  EXPECT_EQ(shots[5].rs.display_win_height, vo.height & ~7u);
  ASSERT_EQ(turns.size(), 5u);
  EXPECT_LT(psnr(turns[0], turns[1]), 20.0) << "a quarter turn changes the picture";
  EXPECT_GT(psnr(turns[0], turns[4]), 60.0) << "four quarter turns give the first picture back";
}

namespace {

// A plug-in that counts its runs and checks that it was given both pictures.
int32_t pp_runs = 0, pp_with_pictures = 0;
int32_t counting_plugin(const plyr_photo_pp_rec_t* r) {
  ++pp_runs;
  if (r->y && r->width == 640 && r->rs_y && r->rs_width) ++pp_with_pictures;
  return 0;
}
int32_t failing_plugin(const plyr_photo_pp_rec_t*) { return -5; }
const plyr_photo_postproc_t counting{counting_plugin};
const plyr_photo_postproc_t failing{failing_plugin};

// The recorder's side of a capture of the displayed photo, standing in for the playback-capture
// recorder: it takes the DSP's memory while the pipe holds none and reads the settings.
struct StandInRecorder {
  uint32_t addr = 0, blk = 0;
  int32_t took = -1;
  plyr_photo_capture_t settings{};
  void take() { took = iav_get_align_mem(&addr, &blk, iav_get_mem_free_size() / 2); }
  void give_back() {
    if (took == 0) iav_free_align_mem(blk);
  }
};

}  // namespace

// What the pipe does with a shown photo: the pan clipping at each edge of a zoomed picture with
// its edge bits, a pan and a rotation of the centre, the cross-fade table (mid-fade pictures are
// blends of both photos), the plug-in slots, and the still capture's hand-over of the DSP memory
// with the geometry and the letterboxed 160x120 thumbnail window.
TEST(PhotoPipe, PanRotationFadesPluginsAndStillCapture) {
  PhotoCard c;
  ASSERT_TRUE(c.card.rig->ready());
  auto& board = c.card.rig->board();
  // {move a, move b, zoom} and the clipped moves and edge bits for the centre of a 640x480
  // picture at 200 % (the centre clamps at width - hx - 17 on the right); CUT: a move cut short.
  constexpr int32_t CUT = INT32_MIN;
  struct PanRow {
    const char* name;
    int32_t a, b, zoom;
    int32_t want_a, want_b, bits;
  };
  const PanRow pans[] = {
      {"Inside", 10, -6, 200, 10, -6, 0},
      {"PastTheRight", 1000, 0, 200, CUT, 0, 1},
      {"PastTheLeft", -1000, 0, 200, CUT, 0, 2},
      {"PastTheBottom", 0, 1000, 200, 0, CUT, 4},
      {"PastTheTop", 0, -1000, 200, 0, CUT, 8},
      {"NoZoomNoRoom", 5, 5, 100, 0, 0, 5},
  };
  std::vector<std::vector<int32_t>> got;
  int32_t cx_after_pan = -1, cx_limit = -1, cy_after_turned_pan = -1, cy_before = -1;
  std::vector<uint32_t> fade_frames, fade_steps, pan_events, panel_frames, code0_frames;
  int32_t reg[7] = {};
  int32_t capture_refused_fading = 0, capture_enter = -9, capture_state = -9, capture_leave = -9;
  int32_t leave_again = 0, reopened = -9;
  StandInRecorder rec;
  std::vector<uint32_t> preview_events;
  uint32_t frame[8] = {};
  d1_vout_t pvo{};
  std::vector<uint8_t> preview_y;
  uint32_t alpha_mid = 0;
  std::string mid = c.dir + "/mid.png", from = c.dir + "/from.png", to = c.dir + "/to.png";
  ASSERT_TRUE(c.card.rig->on_task([&] {
    photo_mode();
    ASSERT_EQ(open_photo(u"D:\\DCIM\\a.JPG", 200), 0);
    for (const PanRow& r : pans) {
      int32_t m[3] = {r.a, r.b, r.zoom};
      const int32_t bits = pcmd(0xC0000202, reinterpret_cast<uintptr_t>(m));
      got.push_back({m[0], m[1], bits});
    }
    // A pan far right at 200 % keeps the centre at the right limit.
    mwrig::record_events();
    pcmd(0xC001042F, pair_block(static_cast<int32_t>(1000u << 16), 200));
    cx_after_pan = ph().cx;
    double hx = 0, hy = 0;
    plyr_photo::half_window(0, &hx, &hy);
    cx_limit = (640 - static_cast<int32_t>(hx) - 17) & ~1;
    pan_events = photo_events();
    // Turned a quarter, a move to the right moves the centre up in the picture.
    pcmd(0xC0010432, 0x1000);
    cy_before = ph().cy;
    pcmd(0xC001042F, pair_block(static_cast<int32_t>(10u << 16), 200));
    cy_after_turned_pan = ph().cy;
    pcmd(0xC0010432, 0);
    // Cross-fade frames: {255, 1000} on code 0, a fade under a frame, one of a minute.
    d1_vout_t o{};
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    for (int32_t len : {1000, 10, 60000}) {
      pcmd(0xC0010430, pair_block(255, len));
      fade_frames.push_back(ph().setup.cross_fade_total_frames);
      fade_steps.push_back(ph().setup.cross_fade_alpha_step);
      panel_frames.push_back(plyr_photo::fade_frames(static_cast<uint32_t>(len), o.frame_rate));
      code0_frames.push_back(plyr_photo::fade_frames(static_cast<uint32_t>(len), 0));
    }
    // A two-second fade from the photo to the portrait, captured on its way.
    pcmd(0xC0010430, pair_block(255, 2000));
    open_photo(u"D:\\DCIM\\big.JPG");
    dly_tsk(2200);
    sim::capture_png(board, sim::Screen::Panel, from);
    open_photo(u"D:\\DCIM\\a.JPG");
    dly_tsk(0);
    alpha_mid = board.dsp.decoder().alpha();
    sim::capture_png(board, sim::Screen::Panel, mid);
    // Still capture refused while fading (no freeze).
    capture_refused_fading = pcmd(0xC0000220);
    pcmd(0xC0010431);
    dly_tsk(2200);
    sim::capture_png(board, sim::Screen::Panel, to);
    // The preview of the whole photo with the frame of the part shown at 200 %.
    pcmd(0xC000020D, 1);
    pcmd(0xC000020E, 0);
    mwrig::record_events();
    open_photo(u"D:\\DCIM\\a.JPG", 200);
    preview_events = photo_events();
    pcmd(0xC000020F, reinterpret_cast<uintptr_t>(frame));
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&pvo));
    if (const uint8_t* y = dram_at<uint8_t>(ph().preview[0].addr)) {
      preview_y.assign(y, y + size_t(pvo.width) * pvo.height);
    }
    pcmd(0xC000020D, 0);
    // Plug-ins: a null record, five registrations, a sixth, enable checks.
    reg[0] = pcmd(0xC0000212, 0);
    reg[1] = pcmd(0xC0000212, reinterpret_cast<uintptr_t>(&counting));
    reg[2] = pcmd(0xC0000212, reinterpret_cast<uintptr_t>(&failing));
    for (int i = 0; i < 3; ++i) pcmd(0xC0000212, reinterpret_cast<uintptr_t>(&counting));
    reg[3] = pcmd(0xC0000212, reinterpret_cast<uintptr_t>(&counting));
    reg[4] = pcmd(0xC0000213, 9);
    reg[5] = pcmd(0xC0000213, 0);
    reg[6] = pcmd(0xC0000213, 1);
    open_photo(u"D:\\DCIM\\a.JPG");
    pcmd(0xC0000214, 1);
    // The still capture of the shown photo: the pipe gives its memory to the recorder.
    capture_enter = pcmd(0xC0000220);
    capture_state = pcmd(0xC0000209);
    rec.take();
    pcmd(0xC0000222, reinterpret_cast<uintptr_t>(&rec.settings));
    rec.give_back();
    capture_leave = pcmd(0xC0000221);
    leave_again = pcmd(0xC0000221);
    reopened = open_photo(u"D:\\DCIM\\p.JPG");
    pcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  ASSERT_EQ(got.size(), std::size(pans));
  for (size_t i = 0; i < std::size(pans); ++i) {
    const PanRow& r = pans[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(got[i][2], r.bits);
    if (r.want_a != CUT) EXPECT_EQ(got[i][0], r.want_a);
    else EXPECT_LT(std::abs(got[i][0]), std::abs(r.a));
    if (r.want_b != CUT) EXPECT_EQ(got[i][1], r.want_b);
    else EXPECT_LT(std::abs(got[i][1]), std::abs(r.b));
  }
  EXPECT_EQ(cx_after_pan, cx_limit);
  EXPECT_EQ(pan_events, (std::vector<uint32_t>{PLYR_EV_PANNED}));
  EXPECT_EQ(cy_after_turned_pan, cy_before - 10);
  // On an output of rate code 0: a second is 29 frames (steps of 255 / 29 = 8), a fade under a
  // frame takes one, a minute 1798 (past 32 bits in the intermediate product).
  EXPECT_EQ(code0_frames, (std::vector<uint32_t>{29, 1, 1798}));
  EXPECT_EQ(fade_frames, panel_frames) << "the panel's own rate code";
  ASSERT_EQ(fade_steps.size(), 3u);
  EXPECT_EQ(fade_steps[0], 255 / fade_frames[0]);
  EXPECT_EQ(fade_steps[1], 255u);
  EXPECT_EQ(fade_steps[2], 1u);
  EXPECT_GT(alpha_mid, 0u) << "the fade is under way";
  // Mid-fade the panel is neither photo but closer to each than they are to each other.
  const double ends = psnr(from, to), to_from = psnr(mid, from), to_to = psnr(mid, to);
  EXPECT_GT(to_from, ends);
  EXPECT_GT(to_to, ends);
  EXPECT_EQ(capture_refused_fading, -1);
  EXPECT_NE(tap.find("plyr_photo_state_func(): Not in freeze display mode."), std::string::npos);
  // The preview: told ready; the frame marks the middle half of the whole picture, drawn in.
  EXPECT_EQ(preview_events, (std::vector<uint32_t>{PLYR_EV_PREVIEW, PLYR_EV_PHOTO_SHOWN}));
  EXPECT_EQ(frame[2], frame[6] / 2) << "half the width at 200 %";
  EXPECT_EQ(frame[3], frame[7] / 2);
  EXPECT_EQ(frame[0], frame[4] + frame[6] / 4);
  EXPECT_EQ(frame[1], frame[5] + frame[7] / 4);
  ASSERT_EQ(preview_y.size(), size_t(pvo.width) * pvo.height);
  EXPECT_EQ(preview_y[size_t(frame[1]) * pvo.width + frame[0] + 3], 235) << "the frame's top line";
  EXPECT_EQ(preview_y[size_t(frame[1] + 3) * pvo.width + frame[0]], 235) << "its left line";
  {
    // The whole picture at zoom 100 in the window: testsrc2's bars, not the buffer's fill.
    std::vector<uint8_t> row(preview_y.begin() + static_cast<long>(size_t(frame[5] + 2) * pvo.width + frame[4]),
                             preview_y.begin() + static_cast<long>(size_t(frame[5] + 2) * pvo.width + frame[4] + frame[6]));
    const auto [lo, hi] = std::minmax_element(row.begin(), row.end());
    EXPECT_GT(*hi - *lo, 60) << "bars of different brightness";
  }
  EXPECT_EQ(reg[0], -1);
  EXPECT_NE(tap.find("mw_postproc_register: impl == NULL."), std::string::npos);
  EXPECT_EQ(reg[1], 0);
  EXPECT_EQ(reg[2], 1);
  EXPECT_EQ(reg[3], -1) << "all five entries taken";
  EXPECT_EQ(reg[4], -1) << "no entry 9";
  EXPECT_EQ(pp_with_pictures, 1) << pp_runs;
  EXPECT_NE(tap.find("Detect the 1th postproc process fail"), std::string::npos);
  EXPECT_EQ(capture_enter, 0);
  EXPECT_EQ(capture_state, static_cast<int32_t>(plyr_photo::PH_CAPTURE));
  EXPECT_EQ(rec.took, 0) << "the recorder got the DSP's memory";
  EXPECT_EQ(rec.settings.flag, 1u);
  EXPECT_EQ(rec.settings.width, 640u);
  EXPECT_EQ(rec.settings.height, 480u);
  EXPECT_EQ(rec.settings.thumb_w, 160);
  EXPECT_EQ(rec.settings.thumb_h, 120);
  EXPECT_EQ(rec.settings.bar_x, 0);
  EXPECT_EQ(rec.settings.bar_y, 0) << "a 4:3 photo needs no bars";
  EXPECT_EQ(rec.settings.limit, 0x7FFFFFFFu);
  EXPECT_EQ(std::u16string(rec.settings.name), u"D:\\DCIM\\a.JPG");
  EXPECT_EQ(capture_leave, 0);
  EXPECT_EQ(leave_again, -1);
  EXPECT_EQ(reopened, 0);
  // The letterbox of other shapes.
  uint16_t bx = 0, by = 0;
  plyr_photo::capture_bars(1920, 1080, &bx, &by);
  EXPECT_EQ(by, 15);
  EXPECT_EQ(bx, 0);
  plyr_photo::capture_bars(480, 640, &bx, &by);
  EXPECT_EQ(bx, 35);
  EXPECT_EQ(by, 0);
}

// Inputs the pipe refuses: each ends in the failure event and the next photo opens: a width of
// 0, dimensions beyond the decoder, a truncated JPEG (the decode never finishes), no memory for
// the bits buffer, a display change after a failed open, the card pulled while a photo decodes.
TEST(PhotoPipe, BadInputsEndInTheFailureEventAndTheNextPhotoOpens) {
  PhotoCard c;
  must("ffmpeg -v error -y -f lavfi -i color=size=4800x400 -frames:v 1 " + c.dir + "/wide.jpg");
  // With the standard tables the demuxer hands the data over as it is: cut short, the decoder
  // never finishes the picture.
  must("djpeg -pnm " + c.dir + "/a.jpg > " + c.dir + "/a.ppm && cjpeg -quality 85 " + c.dir +
       "/a.ppm > " + c.dir + "/std.jpg");
  const std::vector<uint8_t> full = hosttest::read_file(c.dir + "/std.jpg");
  hosttest::write_file(c.dir + "/stdcut.jpg", std::vector<uint8_t>(full.begin(), full.begin() +
                                                                   static_cast<long>(full.size() * 2 / 3)));
  c.card.rig.reset();
  for (const char* f : {"wide", "stdcut"})
    must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(c.card.img) + " " + c.dir + "/" + f +
         ".jpg ::DCIM/" + f + ".JPG");
  c.card.reboot();
  ASSERT_TRUE(c.card.rig->ready());
  auto& board = c.card.rig->board();
  struct Bad {
    const char* name;
    std::function<void()> open;
    std::vector<uint32_t> events;
    int32_t next = -9;
  };
  uint32_t addr = 0, blk = 0;
  std::vector<Bad> bad = {
      {"WidthZero", [] { open_photo(u"D:\\DCIM\\zero.JPG"); }},
      {"TooWide", [] { open_photo(u"D:\\DCIM\\wide.JPG"); }},
      {"Truncated", [] { open_photo(u"D:\\DCIM\\cut.JPG"); }},
      {"DecodeTimeOut", [] { open_photo(u"D:\\DCIM\\stdcut.JPG"); }},
      {"Missing", [] { open_photo(u"D:\\DCIM\\none.JPG"); }},
      {"NoBufferMemory",
       [&] {
         pcmd(0xC0010433);  // closed: the next open sizes the buffer again
         iav_get_align_mem(&addr, &blk, iav_get_mem_free_size() - 0x10000);
         open_photo(u"D:\\DCIM\\a.JPG");
         iav_free_align_mem(blk);
         pcmd(0xC0010433);
       }},
      {"DisplayChangeAfterAFailure",
       [&] {
         open_photo(u"D:\\DCIM\\cut.JPG");
         const d1_vout_key_t other{D1_DEV_LCD, LCD_MODE_360, 0, 0};
         AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&other));
         dly_tsk(400);
       }},
  };
  std::vector<uint32_t> pulled;
  int32_t idle = -9;
  // Immediate words and their answers: the buffer limits at the edge of the reservations (reserve
  // A and 0x80000 bytes need more than 0x140400), the five demuxer entries (the start-up gave one).
  static const uint32_t at_min[3] = {0x140400, 1, 0x80000}, above_min[3] = {0x140401, 1, 0x80000};
  static const uint32_t deflt[3] = {0xFFFFFFFF, 1, 0x80000};
  struct Word {
    const char* name;
    uint32_t word;
    uintptr_t arg;
    int32_t answer;
    int32_t got = -9;
  };
  Word words[] = {
      {"LimitsAtTheMinimum", PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(at_min), -1},
      {"LimitsAboveTheMinimum", PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(above_min), 0},
      {"LimitsBack", PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(deflt), 0},
      {"SecondDemuxer", PLYR_ADD_FORMAT, 99, 1},
      {"ThirdDemuxer", PLYR_ADD_FORMAT, 99, 1},
      {"FourthDemuxer", PLYR_ADD_FORMAT, 99, 1},
      {"FifthDemuxer", PLYR_ADD_FORMAT, 99, 1},
      {"SixthDemuxer", PLYR_ADD_FORMAT, 99, 0},
      {"IdleState", PLYR_GET_STM, 0, 0},
      {"NoPhotoState", 0xC0000209, 0, 0},
      {"PanWhileIdle", 0xC0000202, 0, -1},
  };
  ASSERT_TRUE(c.card.rig->on_task([&] {
    load_microcode();
    for (Word& w : words) w.got = pcmd(w.word, w.arg);
    photo_mode();
    for (Bad& b : bad) {
      mwrig::record_events();
      b.open();
      b.events = photo_events();
      b.next = open_photo(u"D:\\DCIM\\a.JPG");
    }
    // The card pulled while the large photo is read and decoded.
    mwrig::record_events();
    const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
    const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 16, 0));
    std::memset(dram_ptr(name_blk), 0, 0x80);
    const std::u16string n = u"D:\\DCIM\\big.JPG";
    std::memcpy(dram_ptr(name_blk), n.data(), n.size() * 2);
    const uint32_t rec[4] = {name_blk, 0, 0, 0};
    std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
    pcmd(0xC000042E, rec_blk);
    dly_tsk(5);
    board.sd.eject(0);
    for (int i = 0; i < 800 && photo_events().empty(); ++i) dly_tsk(10);
    pulled = photo_events();
    pcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    idle = pcmd(PLYR_GET_STM);
  })) << board.log_tap();
  for (const Word& w : words) EXPECT_EQ(w.got, w.answer) << w.name;
  EXPECT_NE(board.log_tap().find("PLYR_PHOTO_FUNC: iav max sz 1311744 is smaller than min sz 1311744 Bytes"),
            std::string::npos);
  EXPECT_EQ(count_of(board.log_tap(), "PLYR_PHOTO: Cannot wait photo decode..."), 1u)
      << "the cut picture never finished";
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.events.empty());
    EXPECT_EQ(b.events.front(), PLYR_EV_PHOTO_FAILED) << board.log_tap();
    EXPECT_EQ(b.next, 0) << "the next photo opens";
  }
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_TRUE(pulled[0] == PLYR_EV_PHOTO_SHOWN || pulled[0] == PLYR_EV_PHOTO_FAILED);
  EXPECT_EQ(idle, 0);
}

// A still the movie pipe's picture writer put on the card (an EXIF picture with its thumbnail),
// shown after the next boot: its main picture and its thumbnail, each as ffmpeg decodes them;
// then, the photo player left for the thumbnail player, the still as a cell of a page (its
// thumbnail, not zoomed by the photo player's last rescale).
TEST(PhotoPipe, AStillTheRecorderWroteIsShownWithItsThumbnail) {
  mwrig::CardRig card(64 * mwrig::MiB);
  ASSERT_TRUE(card.rig->ready());
  ASSERT_TRUE(card.rig->on_task([&] {
    card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
    av_private_context* c = avboard::board_movie(nullptr);
    static const uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};
    const auto pipe = static_cast<uintptr_t>(avboard::av_pipe());
    const rec_file_format_arg f{2, static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0, JPG};
    AMP_recorder_cmd(0xBA001215, pipe, reinterpret_cast<uintptr_t>(&f));
    const rec_stream_arg st{2, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), 0, 0};
    AMP_recorder_cmd(0xBA001220, pipe, reinterpret_cast<uintptr_t>(&st));
    c->still_cfg->main_w = 1280;
    c->still_cfg->main_h = 720;
    c->still_cfg->still_number = 1;
    c->quickview = 0;
    const rec_bs_size_arg bs{3, 4u << 20, 1u << 20, 0x2000, 0, 0, 0};
    AMP_recorder_cmd(0xBA001261, pipe, reinterpret_cast<uintptr_t>(&bs));
    avboard::go(MW_REC_TO_PREVIEW);
    avboard::go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    const uint32_t press[2] = {0, 0};
    AMP_recorder_cmd(0xBA00122C, pipe, reinterpret_cast<uintptr_t>(press));
    for (int i = 0; i < 300 && c->state != REC_ST_PREVIEW; ++i) dly_tsk(10);
    dly_tsk(300);
    avboard::go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  std::vector<std::string> jpgs;
  for (const std::string& n : moviejudge::listing(card.img, "DCIM/100MEDIA"))
    if (n.find(".JPG") != std::string::npos) jpgs.push_back(n);
  ASSERT_EQ(jpgs.size(), 1u);
  const std::string jpg = moviejudge::copy_out(card, "DCIM/100MEDIA", jpgs[0]);
  const std::string thumb = card.dir.path + "/thumb.jpg";
  must("exiftool -b -ThumbnailImage " + jpg + " > " + thumb);
  card.reboot();
  ASSERT_TRUE(card.rig->ready());
  auto& board = card.rig->board();
  const std::u16string name = u"D:\\DCIM\\100MEDIA\\" + std::u16string(jpgs[0].begin(), jpgs[0].end());
  struct Shot {
    uint32_t choice;
    std::string host, png;
    uint32_t w = 0, h = 0;
    iav_rescale_postproc_rec rs{};
  } shots[] = {{plyr_photo::CHOICE_MAIN, jpg, card.dir.path + "/main.png"},
               {plyr_photo::CHOICE_THUMB, thumb, card.dir.path + "/thumb.png"}};
  d1_vout_t vo{};
  unsigned pw = 0, phh = 0;
  std::vector<uint32_t> events, cell_events;
  std::array<unsigned, 4> cell{};
  const std::string cell_png = card.dir.path + "/page.png";
  ASSERT_TRUE(card.rig->on_task([&] {
    photo_mode();
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&vo));
    mwrig::record_events();
    for (Shot& s : shots) {
      open_photo(name.c_str(), s.choice);
      s.w = ph().width;
      s.h = ph().height;
      s.rs = ph().rs;
      const sim::Picture pic = sim::capture(board, sim::Screen::Panel);
      pw = pic.width;
      phh = pic.height;
      sim::write_png(pic, s.png);
    }
    events = photo_events();
    pcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    // The same still as a cell of the thumbnail player's page: its EXIF thumbnail.
    ASSERT_EQ(AMP_config(STM_THUMB, STM_WAIT), 0);
    mwrig::record_events();
    const auto tcmd = [](uint32_t word, uintptr_t arg) {
      return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[ROW_PHOTO + 2]), arg);
    };
    const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
    const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 6 * 4, 0));
    std::memset(dram_ptr(name_blk), 0, 0x80);
    std::memcpy(dram_ptr(name_blk), name.c_str(), name.size() * 2);
    const auto fs = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]);
    const uint32_t rec[6] = {1, name_blk, 0, fs, fs, 0};
    std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
    tcmd(plyr_thumb::CMD_OPEN | PLYR_CMD_WAIT, rec_blk);
    for (int n = 0; n < 500 && std::count(mwrig::events.begin(), mwrig::events.end(), 0x40040006u) == 0; ++n)
      dly_tsk(10);
    for (const uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) cell_events.push_back(e);
    d1_vout_t to{};
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&to));
    const plyr_thumb::instance_t& t = plyr_thumb::inst();
    const d1_rect_t& r = to.sub_win[0];
    const sim::Picture pic = sim::capture(board, sim::Screen::Panel);
    // The cell's rectangle in the capture's pixels.
    const double sx = double(pic.width) / to.width, sy = double(pic.height) / to.height;
    cell = std::array<unsigned, 4>{unsigned((r.x + t.cell_win[0].off_x) * sx + 0.5), unsigned((r.y + t.cell_win[0].off_y) * sy + 0.5),
            unsigned(t.cell_win[0].out_w * sx) & ~1u, unsigned(t.cell_win[0].out_h * sy) & ~1u};
    sim::write_png(pic, cell_png);
    tcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  EXPECT_EQ(events, (std::vector<uint32_t>{PLYR_EV_PHOTO_SHOWN, PLYR_EV_PHOTO_SHOWN}));
  EXPECT_EQ(cell_events, (std::vector<uint32_t>{0x40040006})) << "the page shown";
  ASSERT_GT(cell[2], 16u);
  ASSERT_GT(cell[3], 16u);
  const std::string cut = card.dir.path + "/cell.png", want = card.dir.path + "/cell_ref.png";
  must("convert '" + cell_png + "' -crop " + std::to_string(cell[2]) + "x" + std::to_string(cell[3]) +
       "+" + std::to_string(cell[0]) + "+" + std::to_string(cell[1]) + " +repage '" + cut + "'");
  must("ffmpeg -v error -i '" + thumb + "' -vf scale=" + std::to_string(cell[2]) + ":" +
       std::to_string(cell[3]) + ",format=rgb24 -y '" + want + "'");
  EXPECT_GT(psnr(cut, want), 28.0) << "the cell is the still's thumbnail";
  EXPECT_EQ(shots[0].w, 1280u);
  EXPECT_EQ(shots[0].h, 720u);
  EXPECT_LT(shots[1].w, 1280u) << "the thumbnail's own size";
  for (const Shot& s : shots) {
    SCOPED_TRACE(s.host);
    EXPECT_GT(psnr(s.png, reference(s.host, "", vo.width, vo.height, s.rs, pw, phh,
                                    s.png + ".ref.png"), 3.0),
              28.0);
  }
}
